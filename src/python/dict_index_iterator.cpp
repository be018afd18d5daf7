// quembrel._core.DictIndexIterator: the (key, id) pairs of a DictIndex in id
// order, decoded a chunk of at most 1024 at a time.
//
// The lock protocol: `__next__` tries the iterator's mutex; only when another
// thread holds it does it release the interpreter lock to wait. While the
// mutex is held nothing Python is touched or allocated, so a garbage-collector
// callback (or any code the interpreter runs on an allocation) that calls
// `__next__` on the same iterator finds the mutex free again: the pair is
// taken out under the mutex, and its tuple is made after the mutex is
// released. An internal failure while the mutex is held breaks the iterator
// for good.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dict/dict_index.hpp"
#include "python/dict_index.hpp"
#include "python/frame.hpp"
#include "python/index_class.hpp"
#include "python/pair_iterator.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Pair = std::pair<std::string, std::uint64_t>;

// Pairs decoded per refill: a bound on what an iterator holds at once.
constexpr std::size_t CHUNK = 1024;

struct IterState {
    std::vector<Pair> pending;
    std::size_t at = 0;
    std::uint64_t next_id = 0;
};

using Iterator = PairIterator<IterState>;

constexpr const char BROKEN[] = "the DictIndexIterator's state was left unusable by an earlier internal failure";

// A fresh walk from the next id, at most CHUNK pairs; a walk that yields
// nothing leaves the iterator at its end for good.
void refill(IterState& s, const DictIndex& index) {
    s.pending.clear();
    s.at = 0;
    auto walk = index.iter_from(s.next_id);
    while (s.pending.size() < CHUNK) {
        std::optional<Pair> pair = walk.next();
        if (!pair) break;
        s.pending.push_back(std::move(*pair));
    }
    s.next_id = s.pending.empty() ? ~std::uint64_t{0} : s.pending.back().second + 1;
}

// The next pair, taken out with the mutex held; nothing Python happens here.
std::optional<Pair> take_next(Guarded<IterState>& cell, const DictIndex& index) {
    return with_guard(cell, BROKEN, [&index](IterState& s) {
        if (s.at == s.pending.size()) refill(s, index);
        if (s.at == s.pending.size()) return std::optional<Pair>();
        return std::optional<Pair>(std::move(s.pending[s.at++]));
    });
}

PyObject* next(PyObject* self) {
    Iterator& it = Iterator::of(self);
    std::optional<Pair> pair = take_next(*it.cell, engine_of<DictIndex>(it.parent));
    if (!pair) return nullptr;  // the end: no exception set
    return key_id_tuple(pair->first, pair->second);
}

constexpr const char DOC[] =
    "Lazy `(key, id)` iterator over a `DictIndex`, in sorted order, which is id order. Holds a\n"
    "reference to the parent index and streams it a chunk at a time, so it never materialises the\n"
    "whole key set.";

PyTypeObject* create_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(DOC)},
        {Py_tp_iter, slot_ptr<&Iterator::self_iter>()},
        {Py_tp_iternext, slot_ptr<&next>()},
        {Py_tp_traverse, reinterpret_cast<void*>(&Iterator::traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&Iterator::clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&Iterator::dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quembrel._core.DictIndexIterator", static_cast<int>(sizeof(Iterator)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return make_type(spec);
}

}  // namespace

PyTypeObject* dict_index_iterator_type() { return type_once<&create_type>(); }

PyObject* new_dict_iterator(PyObject* index) {
    PyTypeObject* type = dict_index_iterator_type();
    return Iterator::make(type, index, IterState{});
}

#ifdef QUEMBREL_TEST_HOOKS
// Stops a call with an internal failure while the iterator's mutex is held.
PyObject* dict_iterator_failure_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_dict_iterator_failure_probe", {"iterator"}};
    auto [obj] = parse(sig, call);
    if (!PyObject_TypeCheck(obj, dict_index_iterator_type())) bad_argument(sig, 0, "DictIndexIterator", obj);
    with_guard(*Iterator::of(obj).cell, BROKEN,
               [](IterState&) { internal_failure("probe: failure with a DictIndexIterator locked"); });
    return nullptr;
}

// Holds the iterator's mutex until a pipe says (hold_for_test).
PyObject* dict_iterator_hold_probe(PyObject*, Call call) {
    static constexpr Signature<3> sig{"_dict_iterator_hold_probe", {"iterator", "held_fd", "release_fd"}};
    auto [obj, held, release] = parse(sig, call);
    if (!PyObject_TypeCheck(obj, dict_index_iterator_type())) bad_argument(sig, 0, "DictIndexIterator", obj);
    hold_for_test(*Iterator::of(obj).cell, BROKEN, held, release);
    return none();
}
#endif

}  // namespace quembrel::python
