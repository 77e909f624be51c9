// The BLAS library opened on first use: which candidate is taken, and the
// error when none is usable.

#include <gtest/gtest.h>

#include <vector>

#include "slm/tensor/blas.hpp"

using qx_slm::tensor::probe_blas;

TEST(BlasLoader, TakesTheFirstUsableLibraryOrSaysWhatIsMissing) {
  struct Case {
    std::vector<const char*> names;
    std::string error_has;  // empty: the probe succeeds
  };
  const std::vector<Case> cases = {
      {{"libopenblas.so.0"}, ""},
      {{"libqx-no-such-blas.so.0", "libopenblas.so.0"}, ""},
      {{"libqx-no-such-blas.so.0"}, "cannot load the BLAS library (OpenBLAS, package libopenblas0): "
                                    "libqx-no-such-blas.so.0"},
      {{}, "cannot load the BLAS library"},
      // Opens, but is not a BLAS.
      {{"libm.so.6"}, "the BLAS library libm.so.6 has no cblas_sgemm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "(none)" : c.names.front());
    auto r = probe_blas(c.names);
    if (c.error_has.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find(c.error_has), std::string::npos) << r.error().message();
    }
  }
}
