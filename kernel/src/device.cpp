// Devices.
#include "device.h"

#include "path.h"

// Start-up: the configuration's MSI volume becomes current and the
// program-load volume. The output selections (PRINTER IS and friends)
// belong to the output dispatcher and are set where it starts.
void setup_dev(int stdout_tty)
{
    (void)stdout_tty;
    msi_reset();
}
