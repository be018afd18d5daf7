// phrase::Dict::read over hostile bytes: the phrases section of a dictionary
// blob. An accepted section must keep every phrase inside its bytes, with 32
// readable bytes after its start, and must write back to the same bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dict/phrase.hpp"
#include "fuzz_common.hpp"

namespace phrase = quembrel::phrase;

namespace fuzz {

void write_seeds(SeedWriter& seeds) {
    for (const std::size_t n : {0, 1, 2, 255, 256, 257, 600}) {
        std::vector<std::string> list;
        for (const auto& k : seed_keys(n, n + 3, 40)) list.push_back(k.substr(0, 32));
        Bytes b;
        phrase::Dict::of(list).write_to(b);
        seeds.add("phrases-" + std::to_string(n), b);
    }
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Bytes input(data, data + size);
    const auto d = phrase::Dict::read(input);
    if (!d) return 0;
    FUZZ_CHECK(d->groups() == (std::uint64_t{d->count} + 255) / 256);
    FUZZ_CHECK(d->bytes.size() == d->byte_length + phrase::SLACK);
    for (std::uint32_t i = 0; i < d->count; ++i) {
        const auto p = d->phrase(i);
        FUZZ_CHECK(p.size() >= 1 && p.size() <= phrase::MAX_PHRASE_LEN);
        FUZZ_CHECK(d->start(i) + p.size() <= d->byte_length);
        fuzz::touch(d->bytes.data() + d->start(i), phrase::SLACK);
    }
    fuzz::Bytes again;
    d->write_to(again);
    FUZZ_CHECK(again == input);
    FUZZ_CHECK(d->section_len() == size);
    return 0;
}
