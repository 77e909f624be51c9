#pragma once

#include <span>

#include "slm/core/error.hpp"

namespace qx_slm::tensor {

// OpenBLAS is opened on first use (blas_loader.cpp), not linked: its load-time
// constructor starts a thread pool, and it brings gfortran and quadmath, all
// before main of every command, though only inference calls it.

// Opens the library once for the process; the same error every later time
// when it cannot be opened or lacks a call this program makes.
Result<void> blas_ready();

// Whether the first of `names` that opens is a usable BLAS, closed again
// afterwards; the error says what is missing. The process's own library is
// looked up by the same rules.
Result<void> probe_blas(std::span<const char* const> names);

}  // namespace qx_slm::tensor
