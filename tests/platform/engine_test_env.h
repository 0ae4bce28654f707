#pragma once
// Starts the dissection engine once for a whole test program and stops it at the end. Include this
// header in any test file that dissects; the environment registers itself once per program.

#include <gtest/gtest.h>

#include "platform/engine.h"

class pktveil_engine_environment : public ::testing::Environment {
public:
    void SetUp() override {
        static char name[] = "pktveil-test";
        char* argv[] = {name, nullptr};
        ASSERT_EQ(pktveil_engine_start(1, argv), 0);
    }
    void TearDown() override { pktveil_engine_stop(); }
};

inline ::testing::Environment* const pktveil_engine_env =
    ::testing::AddGlobalTestEnvironment(new pktveil_engine_environment);
