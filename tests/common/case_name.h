#pragma once

#include <gtest/gtest.h>

#include <string>

// Names each parameterised case after its `name` field.
struct CaseName {
    template <typename P> std::string operator()(const ::testing::TestParamInfo<P>& p) const
    {
        return p.param.name;
    }
};
