// The planner's entry points: keys in memory, and a keys file read through
// the external sort without holding it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "dict/dict_index.hpp"
#include "planner/planner.hpp"
#include "storage/blob.hpp"
#include "storage/line_reader.hpp"
#include "storage/checked_sort.hpp"
#include "storage/retry.hpp"
#include "storage/scratch.hpp"
#include "storage/threads.hpp"
#include "storage/utf8.hpp"
#include "storage/work_dir.hpp"

namespace quembrel {

namespace {

using dict_index::ByteView;

// Everything after the distinct keys are known: candidates, sizes, ranking.
Result<Plan> finish_plan(const Shape& shape, Needs needs, const Objective& objective,
                         const std::function<Result<std::vector<Estimate>>(std::span<const Candidate>)>& price) {
    const std::vector<Candidate> candidates = estimate::candidates(needs);
    QM_TRY_ASSIGN(std::vector<Estimate> estimates, price(candidates));
    Plan plan;
    plan.objective = objective;
    plan.keys = shape.keys;
    plan.mean_length = static_cast<double>(shape.bytes) / static_cast<double>(std::max<std::uint64_t>(shape.keys, 1));
    estimate::rank(estimates, objective, plan.keys, plan.mean_length);
    plan.estimates = std::move(estimates);
    plan.mean_shared_prefix = static_cast<double>(shape.shared) /
                              static_cast<double>(std::max<std::uint64_t>(shape.keys > 0 ? shape.keys - 1 : 0, 1));
    plan.needs = needs;
    return plan;
}

// Sizes over the draws of a corpus too large to weigh.
Result<std::vector<Estimate>> modelled(std::span<const std::string_view> hash_draw,
                                       std::span<const std::string_view> run_draw, const Shape& shape,
                                       std::span<const Candidate> candidates) {
    QM_TRY_ASSIGN(const Sample sample, Sample::of(hash_draw, run_draw, shape));
    return estimate::model(shape.keys, shape.bytes, sample, candidates);
}

std::vector<std::string_view> text_views(std::span<const std::string> keys) {
    std::vector<std::string_view> out;
    out.reserve(keys.size());
    for (const std::string& k : keys) out.emplace_back(k);
    return out;
}

// Sorts views in key order on up to `threads` threads: ranges sorted side by
// side, then merged pairwise, each round's merges side by side. Worth it only
// for large inputs; the rest is one sort. A command stopped meanwhile fails it
// as interrupted between rounds.
Status parallel_sort(std::vector<ByteView>& views, std::size_t threads) {
    const auto less = [](ByteView a, ByteView b) {
        const std::size_t common = std::min(a.size(), b.size());
        const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
        return c != 0 ? c < 0 : a.size() < b.size();
    };
    const std::size_t n = views.size();
    std::size_t parts = 1;
    while (parts * 2 <= threads && n / (parts * 2) >= 65536) parts *= 2;
    if (parts == 1) return sort_checked(views.begin(), views.end(), less);
    std::vector<std::size_t> bounds(parts + 1);
    for (std::size_t i = 0; i <= parts; ++i) bounds[i] = n / parts * i + std::min(i, n % parts);
    const auto at = [](std::vector<ByteView>& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    // Each part's sort ends early once the command stops; it is then failed here.
    const stop::Token token;
    const SourceFailed stopping = [&token] { return token.stopping(); };
    run_scoped(parts, [&](std::size_t i) {
        (void)sort_checked(at(views, bounds[i]), at(views, bounds[i + 1]), less, SourceCheck(stopping, "stopped"));
    });
    QM_TRY(stop::check());
    std::vector<ByteView> other(n);
    for (std::size_t width = 1; width < parts; width *= 2) {
        run_scoped(parts / (2 * width), [&](std::size_t j) {
            const std::size_t lo = bounds[2 * width * j], mid = bounds[2 * width * j + width],
                              hi = bounds[2 * width * (j + 1)];
            std::merge(at(views, lo), at(views, mid), at(views, mid), at(views, hi), at(other, lo), less);
        });
        views.swap(other);
        QM_TRY(stop::check());
    }
    return ok_status();
}

// ---- the keys file ------------------------------------------------------------

// A line that cannot be a key, named as every reader of keys files names it.
IndexError bad_line(const std::string& shown, std::uint64_t line, std::string_view what) {
    return IndexError::io(IoError::with_message(IoError::Kind::InvalidData, line_failure(shown, line, what)));
}

// What the replay of the sorted distinct keys collects.
struct Feed {
    ShapeWalk walk;
    HashSample<std::string> hashes;
    RunSample<std::string> runs;
    std::vector<std::string> kept;
    bool given_up = false;

    void push(std::string_view key) {
        walk.push(key);
        hashes.offer(estimate::sampling_hash(key), key);
        runs.offer(key);
        if (given_up) return;
        kept.emplace_back(key);
        if (kept.size() > estimate::WEIGH_LIMIT) {
            std::vector<std::string>().swap(kept);
            given_up = true;
        }
    }
};

// A system failure of the sort's own files (a full disk, say) names the
// directory they are in: the keys file is not what failed.
IndexError naming_scratch(extsort::Sorter& sorter, IndexError e) {
    const std::optional<std::string>& dir = sorter.runs().dir_path();
    if (!dir || !e.is_io() || e.io_error().kind() != IoError::Kind::Os) return e;
    return path_error(*dir, e.io_error().os_code());
}

// The keys file's keys into the sort: a line's "\n" is cut, then a "\r" just
// before it; empty lines are skipped. A "\r" that ends the file without a
// "\n" after it stays, as the builders keep it.
Status read_into(const std::string& path, const std::string& shown, extsort::Sorter& sorter) {
    const int fd = retry_interrupted([&] { return ::openat(work_dir::base(), path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return path_error(shown, errno);
    const blob::UniqueFd owned(fd);
    LineReader reader(fd);
    KeyCheck per_line{SourceCheck()};
    std::string line;
    // A key of the whole budget may still carry its "\r\n".
    const std::uint64_t budget = sorter.run().budget();
    const std::size_t limit = budget > LineReader::UNBOUNDED - 2 ? LineReader::UNBOUNDED : budget + 2;
    for (std::uint64_t number = 1;; ++number) {
        QM_TRY(per_line.key());
        QM_TRY_ASSIGN(const LineReader::Line got, reader.read_line(line, limit));
        if (got == LineReader::Line::TooLong) return bad_line(shown, number, key_longer_than(budget));
        if (got == LineReader::Line::End) return ok_status();
        if (!utf8::is_valid(line)) return bad_line(shown, number, LINE_NOT_UTF8);
        std::string_view key = line;
        if (!key.empty() && key.back() == '\n') {
            key.remove_suffix(1);
            if (!key.empty() && key.back() == '\r') key.remove_suffix(1);
        }
        if (key.empty()) continue;
        if (key.size() > budget) return bad_line(shown, number, key_longer_than(budget));
        if (Status pushed = sorter.push(key, estimate::KEY_TOO_LONG); !pushed.ok()) {
            return naming_scratch(sorter, std::move(pushed).error());
        }
    }
}

}  // namespace

namespace estimate {

Result<Plan> plan_views(std::vector<std::string_view> views, Needs needs, const Objective& objective) {
    needs = widen(needs, objective);
    std::vector<ByteView> keys;
    keys.reserve(views.size());
    for (std::string_view v : views) keys.emplace_back(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    std::vector<std::string_view>().swap(views);
    // Sorted side by side, then the dictionary's pass drops the repeats.
    QM_TRY(parallel_sort(keys, available_threads()));
    QM_TRY(dict_index::sort_distinct(keys, available_threads()));
    const auto text = [](ByteView k) { return std::string_view(reinterpret_cast<const char*>(k.data()), k.size()); };

    ShapeWalk walk;
    KeyCheck per_key{SourceCheck()};
    for (ByteView k : keys) {
        walk.push(text(k));
        QM_TRY(per_key.key());
    }
    const Shape shape = walk.shape();

    return finish_plan(shape, needs, objective, [&](std::span<const Candidate> candidates) -> Result<std::vector<Estimate>> {
        if (keys.size() <= WEIGH_LIMIT) {
            std::vector<std::string_view> distinct;
            distinct.reserve(keys.size());
            for (ByteView k : keys) distinct.push_back(text(k));
            return weigh(distinct, candidates);
        }
        HashSample<std::string_view> hashes;
        RunSample<std::string_view> runs;
        for (ByteView k : keys) {
            hashes.offer(sampling_hash(text(k)), text(k));
            runs.offer(text(k));
            QM_TRY(per_key.key());
        }
        const std::vector<std::string_view> hash_draw = std::move(hashes).finish();
        const std::vector<std::string_view> run_draw = std::move(runs).finish();
        return modelled(hash_draw, run_draw, shape, candidates);
    });
}

Result<Plan> plan_for(std::span<const std::string> keys, Needs needs, const Objective& objective) {
    return plan_views(text_views(keys), needs, objective);
}

Result<Plan> plan_for(std::span<const std::string_view> keys, Needs needs, const Objective& objective) {
    return plan_views(std::vector<std::string_view>(keys.begin(), keys.end()), needs, objective);
}

namespace {

// The plan of the keys `fill` pushes into a sort whose runs spill beside the
// keys file at `path`, or in the temporary directory when its directory
// cannot take them; removed with the sorter on every path.
Result<Plan> plan_through_sort(const std::string& path, Needs needs, const Objective& objective, std::uint64_t budget,
                               const std::function<Status(extsort::Sorter&)>& fill) {
    needs = widen(needs, objective);
    extsort::Sorter sorter(path, budget, {}, temp_directory());
    // The runs hold at most the keys file's distinct keys.
    struct stat keys_file {};
    if (path.find('\0') == std::string::npos && ::fstatat(work_dir::base(), path.c_str(), &keys_file, 0) == 0) {
        sorter.runs().expect(static_cast<std::uint64_t>(keys_file.st_size));
    }
    QM_TRY(fill(sorter));
    Result<Replay*> finished = sorter.finish();
    if (!finished.ok()) return naming_scratch(sorter, std::move(finished).error());
    Replay* source = finished.value();
    if (source != &sorter.run()) sorter.run().release();

    Feed feed;
    KeyCheck per_key{SourceCheck()};
    if (Status replayed = source->each([&](std::string_view key) -> Status {
            feed.push(key);
            return per_key.key();
        });
        !replayed.ok()) {
        return naming_scratch(sorter, std::move(replayed).error());
    }
    const Shape shape = feed.walk.shape();

    return finish_plan(shape, needs, objective, [&](std::span<const Candidate> candidates) -> Result<std::vector<Estimate>> {
        if (!feed.given_up) return weigh(text_views(feed.kept), candidates);
        const std::vector<std::string> hash_keys = std::move(feed.hashes).finish();
        const std::vector<std::string> run_keys = std::move(feed.runs).finish();
        return modelled(text_views(hash_keys), text_views(run_keys), shape, candidates);
    });
}

}  // namespace

Result<Plan> plan_file(const std::string& path, Needs needs, const Objective& objective, std::uint64_t budget) {
    const std::string shown = utf8::to_text_lossy({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
    return plan_through_sort(path, needs, objective, budget,
                             [&](extsort::Sorter& sorter) { return read_into(path, shown, sorter); });
}

Result<Plan> plan_stream(const StringStream& keys, const SourceFailed& failed, const std::string& path, Needs needs,
                         const Objective& objective, std::uint64_t budget) {
    return plan_through_sort(path, needs, objective, budget, [&](extsort::Sorter& sorter) -> Status {
        KeyCheck per_key{SourceCheck(failed, KEYS_FAILED)};
        while (const std::optional<std::string_view> key = keys()) {
            QM_TRY(per_key.key());
            if (Status pushed = sorter.push(*key, KEY_TOO_LONG); !pushed.ok()) {
                return naming_scratch(sorter, std::move(pushed).error());
            }
        }
        if (source_failed(failed)) return IndexError::format(KEYS_FAILED);
        return ok_status();
    });
}

}  // namespace estimate

}  // namespace quembrel
