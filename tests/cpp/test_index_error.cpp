/*
 * Pins the rendered forms of the error type: each variant's text starts with its own prefix, and
 * the debug form names the variant and its payload. It then checks that a Result carries an error
 * from an inner call to its caller and throws InternalFailure when value() is read from a failure.
 * Last, it checks that run_scoped lets every worker finish before it rethrows a worker's failure
 * on the calling thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "storage/index_error.hpp"
#include "storage/threads.hpp"

using namespace quembrel;

TEST(IndexError, TextsCarryTheirVariantPrefix) {
    EXPECT_EQ(IndexError::format("header checksum mismatch").text(), "format error: header checksum mismatch");
    EXPECT_EQ(IndexError::build("too many keys").text(), "build error: too many keys");
    EXPECT_EQ(IndexError::automaton("state limit").text(), "automaton error: state limit");
    EXPECT_EQ(IndexError::fst(FstError{FstError::Kind::Io}).text(), "fst error: I/O error");
    EXPECT_EQ(IndexError::fst(FstError{}).text(), "fst error: FST error");
    EXPECT_EQ(IndexError::io(IoError::from_kind(IoError::Kind::AlreadyExists)).text(), "io error: entity already exists");
    // The OS wording comes from strerror and so depends on the platform, which is why the expected
    // text is built from strerror itself. Only the prefix and the " (os error 2)" suffix are fixed
    // strings.
    std::string enoent = IndexError::io_errno(ENOENT).text();
    EXPECT_EQ(enoent.rfind("io error: ", 0), 0u);
    EXPECT_NE(enoent.find(" (os error 2)"), std::string::npos);
    EXPECT_EQ(enoent, std::string("io error: ") + std::strerror(ENOENT) + " (os error 2)");
    // A kind with an attached message shows the message alone.
    EXPECT_EQ(IndexError::io(IoError::with_message(IoError::Kind::Other, "extsort: a run file is corrupt")).text(),
              "io error: extsort: a run file is corrupt");
    EXPECT_EQ(IndexError::format("x").debug(), "Format(\"x\")");
    EXPECT_EQ(IndexError::build("y").debug(), "Build(\"y\")");
    EXPECT_EQ(IndexError::io(IoError::from_kind(IoError::Kind::AlreadyExists)).debug(), "Io(Kind(AlreadyExists))");
}

namespace {
Result<int> half(int x) {
    // Any odd input yields a format error, so quarter succeeds only on multiples of four.
    if (x % 2) return IndexError::format("odd");
    return x / 2;
}
Result<int> quarter(int x) {
    // For 8, half gives 4 and then 2. For 6, half gives 3 and the final half(3) reports "odd". An
    // odd input would leave earlier, through the macro's early return.
    QM_TRY_ASSIGN(int h, half(x));
    return half(h);
}
}  // namespace

TEST(Result, PropagatesErrors) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "format error: odd");
    // Reading value() from an error result throws rather than returning a default.
    EXPECT_THROW(r.value(), InternalFailure);
}

TEST(RunScoped, RethrowsAWorkersFailureOnTheCaller) {
    std::atomic<int> ran{0};
    // Worker 2 throws, yet the test expects ran to reach 4 afterwards. So the failure is held
    // until every worker has run and is only then rethrown here.
    EXPECT_THROW(run_scoped(4,
                            [&](std::size_t i) {
                                ++ran;
                                if (i == 2) internal_failure("worker two failed");
                            }),
                 InternalFailure);
    EXPECT_EQ(ran.load(), 4);
    // The test requires at least one available thread.
    EXPECT_GE(available_threads(), 1u);
}
