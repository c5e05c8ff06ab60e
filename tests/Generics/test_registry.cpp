// The settings store's contract on the file-backed store (the Windows registry runs the same
// contract in tests/windows).
#include "Generics/StoreContract.h"

#include "support/TestSupport.h"

namespace {

class FileStore : public StoreUnderTest {
public:
    std::string FreshFolder() override { return "BS2V_TEST_CONF_" + std::to_string(++count_); }

private:
    testsupport::ScopedRegistryRoot root_;
    int count_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract,
                         ::testing::Values(StoreKind{"FileStore",
                                                     [] { return std::make_unique<FileStore>(); }}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
