// The end-to-end tests run the unchanged production binary in private network and mount
// namespaces: their own loopback, tmpfs over the directories the agent writes, and an
// /etc/hosts that sends the cloud's host names to the fake cloud on 127.0.0.1.
#include "support/private_namespace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    // Before any thread exists: a process with threads cannot unshare its mount namespace.
    auto entered = tolvik::test::enter_private_namespace();
    if (!entered.ok()) {
        std::cerr << "\n*** The end-to-end tests cannot run here: " << entered.error()
                  << " (they need root, as on CI) ***\n\n";
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
