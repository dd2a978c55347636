#pragma once

class QWidget;

// Asks whether the image just uploaded should be deleted from its host, in a message box captioned with the
// application title over the window; true only for 确定. Cancel is the default, so a stray Enter deletes nothing.
bool askToDeleteImage(QWidget* parent);
