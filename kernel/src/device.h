// Devices: start-up and reset of the output selections and the MSI volume.
#pragma once

void setup_dev(int stdout_tty);
