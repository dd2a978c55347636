#pragma once

class HttpCall;
class QWidget;

// Waits for a request the way a blocking call would, without freezing the window: it keeps painting, but mouse and
// keyboard input made meanwhile is dropped rather than queued to start a command later. Two things get through: Esc
// cancels the request, and a dialog that the request itself opens (a proxy login) takes input as usual. Closing the
// main window ends the wait by aborting the request; closing any other window does not.
void waitWhileBusy(HttpCall& call, QWidget* mainWindow);
