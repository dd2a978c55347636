#pragma once

class Transfer;

// Waits for a transfer the way a blocking call would, without freezing the window: it keeps painting, but mouse and
// keyboard input made meanwhile is dropped rather than queued to start a command later. Closing a window ends the
// wait by aborting the transfer.
void waitWhileBusy(Transfer& transfer);
