// Builds of a string index from keys never held all at once: a sorted stream
// into memory or straight into a file, and keys in any order through the
// external sort into a file. All give the in-memory build's exact bytes.
#include "string_index/string_index.hpp"

#include <string>

namespace quembrel {

namespace {

// Ascending keys into the builder, adjacent repeats dropped, each valued by
// the count of distinct keys before it; the count.
Result<std::uint64_t> insert_stream(vandrel::MapBuilder& builder, const StringStream& keys, const SourceCheck& check) {
    std::uint64_t count = 0;
    std::string previous;
    KeyCheck per_key(check);
    while (const std::optional<std::string_view> key = keys()) {
        QM_TRY(per_key.key());
        if (count > 0 && *key == previous) continue;
        QM_TRY(builder.insert(*key, count));
        previous.assign(key->data(), key->size());
        ++count;
    }
    return count;
}

// "BIX4" and a transducer written atomically to path; `insert` feeds the
// builder and returns the count, `before_finish` may still refuse the file.
template <class Insert, class BeforeFinish>
Result<std::uint64_t> write_index_file(std::string_view path, Insert&& insert, BeforeFinish&& before_finish) {
    std::uint64_t count = 0;
    QM_TRY(blob::write_atomically_with(path, [&](blob::FileWriter& w) -> Status {
        QM_TRY(w.write(StringIndex::MAGIC, 4));
        QM_TRY_ASSIGN(vandrel::MapBuilder builder, vandrel::Builder::new_type(w, 0));
        QM_TRY_ASSIGN(count, insert(builder));
        QM_TRY(before_finish());
        return std::move(builder).finish();
    }));
    return count;
}

SourceCheck source_check(const SourceFailed& failed) { return {failed, string_index::SOURCE_FAILED}; }

}  // namespace

Result<StringIndex> StringIndex::from_sorted(const StringStream& keys, const SourceFailed& failed) {
    const SourceCheck check = source_check(failed);
    auto builder = vandrel::Builder::memory();
    QM_TRY(insert_stream(builder, keys, check));
    QM_TRY(check());
    QM_TRY_ASSIGN(auto bytes, std::move(builder).into_inner());
    return open_built(std::move(bytes));
}

Result<std::uint64_t> StringIndex::build_sorted_to_file_checked(const StringStream& keys, std::string_view path,
                                                                const SourceFailed& failed) {
    const SourceCheck check = source_check(failed);
    return write_index_file(
        path, [&](vandrel::MapBuilder& b) { return insert_stream(b, keys, check); }, check);
}

Result<std::uint64_t> StringIndex::build_to_file(const StringStream& keys, std::string_view path,
                                                 const SourceFailed& failed, std::uint64_t run_budget) {
    QM_TRY(blob::check_target(path));
    const SourceCheck check = source_check(failed);
    // Read phase: every key goes into the sort before the output is touched.
    extsort::Sorter sorter{std::string(path), run_budget, check};
    KeyCheck per_key(check);
    while (const std::optional<std::string_view> key = keys()) {
        QM_TRY(sorter.push(*key, string_index::KEY_TOO_LONG));
        QM_TRY(per_key.key());
    }
    QM_TRY(check());
    QM_TRY(sorter.finish());

    if (!sorter.runs().has_spilled()) {
        QM_TRY_ASSIGN(const Run::Keys sorted, sorter.run().sorted());
        QM_TRY(check());
        return write_index_file(
            path, [&](vandrel::MapBuilder& b) { return insert_sorted(b, sorted, check); }, check);
    }
    QM_TRY(check());
    extsort::ErrorSlot read_error;
    QM_TRY_ASSIGN(extsort::MergeStream merged, sorter.runs().merge(read_error));
    return write_index_file(
        path, [&](vandrel::MapBuilder& b) { return insert_sorted(b, merged, check); },
        [&]() -> Status {
            if (read_error.error) return IndexError::io(std::move(*read_error.error));
            return check();
        });
    // The Sorter's runs remove the scratch directory on every way out.
}

}  // namespace quembrel
