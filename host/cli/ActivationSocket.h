#pragma once

#include "http/ServerOptions.h"

// Takes the listening socket that systemd passed (socket activation, LISTEN_FDS), if any, with its address for the
// default links. Ends the process when what was passed is not one listening TCP socket.
void takeActivationSocket(ServerOptions& options);
