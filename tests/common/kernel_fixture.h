// Runs a test once per kernel variant the CPU has: the variant named first in
// the test's parameters is chosen for the test and the previous one put back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "prefixsum/kernels.h"

template <typename Param> class KernelVariantTest : public ::testing::TestWithParam<Param> {
protected:
    std::string saved = scanKernelName();
    void SetUp() override
    {
        if (!scanUseKernel(std::get<0>(this->GetParam())))
            GTEST_SKIP() << std::get<0>(this->GetParam()) << " is not supported on this CPU";
    }
    void TearDown() override { scanUseKernel(saved.c_str()); }
};
