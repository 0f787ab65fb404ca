#pragma once
// The session broker's port is fixed (127.0.0.1:3512) and every desktop start forwards there first.
// A test program that starts shells or listens on that port runs in a network namespace of its own
// with only its loopback up, so that it never reaches a shell of the machine's, nor another test
// program's listener, and such programs run side by side.
#include <string>

namespace lwcore::test {

enum class NetworkIsolation {
    // A network namespace of this process's own (and a user namespace, when not root).
    PrivateNamespace,
    // The system refused namespaces: the machine's network, taken one program at a time under the
    // machine-wide port lock, which the process holds until it ends.
    MachinePortLock,
};

// Puts this test program in a new network namespace with its loopback up before it starts any child:
// root moves the process itself; anyone else gets the program started again inside a new user and
// network namespace (`argv` is its command line), and this call then never returns. Falls back to the
// machine-wide port lock (waiting for it) and says so on standard error; LWTEST_PRIVATE_NETWORK=off in
// the environment chooses the fallback. Call once, first thing in main.
NetworkIsolation enter_private_network(char** argv);

// What enter_private_network decided; MachinePortLock when it was never called.
NetworkIsolation network_isolation();

}  // namespace lwcore::test
