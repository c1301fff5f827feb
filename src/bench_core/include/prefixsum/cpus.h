// The library's reading of the CPUs the process may use, under the names the
// programs use.
#pragma once

#include "detail/cpus.h"

using prefixsum::detail::allowedCpuList;
using prefixsum::detail::allowedCpus;
using prefixsum::detail::CpuIdentity;
using prefixsum::detail::pinWorker;
using prefixsum::detail::processCpuIdentity;
using prefixsum::detail::readCpuIdentity;
using prefixsum::detail::runOnCpus;
