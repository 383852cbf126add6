#pragma once
// Ulvora's frame: command line, logging, velsard connection and Modbus
// configuration, the main loop that builds, runs and tears down the server,
// SIGINT and the exit.

#include "arvent.h"

// The program; returns its exit status (0 after SIGINT, 1 when velsard or
// its first configuration cannot be had).
int ulvora_main(int argc, char **argv);

// Reads and validates a configuration from velsard; 1 when it may be used,
// 0 when velsard's record is refused, -1 when velsard did not give one
// (said unless quiet).
int fetch_modbus_config(modbus_config *record, bool quiet = false);
// The configuration-change handler given to libarvent (IPC thread).
void ipc_event_handler(int kind);
// Asks velsard again for a new configuration it announced but did not give;
// true when it came now. The program's own thread calls it once a second.
bool ulvora_ask_owed_config();
