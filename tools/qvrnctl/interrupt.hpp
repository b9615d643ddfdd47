// Ctrl-C and SIGTERM as a descriptor that every wait can watch: once either signal came, the
// descriptor stays readable, so a command can notice it between any two steps.
#pragma once

namespace qvrnctl {

// Installs the handlers (once; later calls do nothing). Without them the signals keep their
// default effect.
void catch_interrupts();

// Readable after the first SIGINT or SIGTERM; -1 before catch_interrupts().
int interrupt_fd();

bool interrupted();

}  // namespace qvrnctl
