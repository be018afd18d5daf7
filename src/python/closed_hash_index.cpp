// The Python class ClosedHashIndex over the engine's closed-vocabulary index:
// the perfect hash and its side table, one shared engine index per object.
// `id` never reports absence, so the class offers no membership test.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/closed_hash.hpp"
#include "python/closed_hash_index.hpp"
#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/index_class.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = ClosedHashIndex;

namespace shared = index_methods;

struct Traits {
    using Engine = ClosedHashIndex;
    using Id = std::uint32_t;
    static constexpr bool reports_absence = false;
    // The whole blob is the perfect hash, read into memory whichever way it is loaded.
    static constexpr bool maps_files = false;
    static constexpr const char* null_refusal = "a closed vocabulary has no id for a null: fill the nulls first";

    static PyTypeObject* type() { return closed_hash_index_type(); }
    static std::uint64_t key_count(const Engine& e) { return e.key_count(); }
    static Id find(const Engine& e, std::string_view key) { return e.lookup(hash::hash_pair(key)); }
    static Ref blob(const Engine& e) { return shared::copied_blob(e); }
    // The blob is copied and verified whatever the caller asks.
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> sig{"ClosedHashIndex", {"items"}};
    auto [items] = parse(sig, args, kwargs);
    std::vector<hash::HashPair> pairs = collect_pairs(items, arg_name(sig, 0));
    Result<Engine> built = unlocked([&] { return Engine::build_from_pairs(std::move(pairs)); });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

// ---- the type ----------------------------------------------------------------------------------------

constexpr const char CLASS_DOC[] =
    "ClosedHashIndex(items)\n--\n\n"
    "Minimal perfect hash and nothing else: `string -> dense id` for a vocabulary known to be closed.\n"
    "`id` never reports absence: a member's own id, some id in [0, n) for any other string, and 0 for\n"
    "every string from an empty index. The index is the perfect hash alone, about 0.24 bytes per key.";

PyTypeObject* create_type() {
    IndexClass c{"ClosedHashIndex", CLASS_DOC, slot<&new_index>, "BCL2"};
    c.docs.id =
        "The id of `key`: a member's own id; any other string gets the id of the member that\n"
        "owns its slot (0 from an empty index). Never None.";
    return make_index_type<Traits>(c);
}

}  // namespace

PyTypeObject* closed_hash_index_type() { return type_once<&create_type>(); }

}  // namespace quembrel::python
