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
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dict/dict_index.hpp"
#include "python/dict_index.hpp"
#include "python/frame.hpp"
#include "python/index_class.hpp"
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

struct Cell {
    std::mutex mutex;
    bool broken = false;
    IterState state;
};

struct PyDictIter {
    PyObject_HEAD
    PyObject* parent;  // the DictIndex, a strong reference
    Cell* cell;
};

PyDictIter& as_iter(PyObject* self) noexcept { return *reinterpret_cast<PyDictIter*>(self); }

constexpr const char BROKEN[] = "the DictIndexIterator's state was left unusable by an earlier internal failure";

// The iterator's mutex, waited for with the interpreter lock released.
class Locked {
public:
    explicit Locked(Cell& cell) : cell_(cell) {
        if (!cell_.mutex.try_lock()) {
            Unlocked waiting;
            cell_.mutex.lock();
        }
    }
    ~Locked() { cell_.mutex.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Cell& cell_;
};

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
std::optional<Pair> take_next(Cell& cell, const DictIndex& index) {
    Locked lock(cell);
    if (cell.broken) internal_failure(BROKEN);
    try {
        IterState& s = cell.state;
        if (s.at == s.pending.size()) refill(s, index);
        if (s.at == s.pending.size()) return std::nullopt;
        return std::move(s.pending[s.at++]);
    } catch (...) {
        cell.broken = true;
        throw;
    }
}

PyObject* next(PyObject* self) {
    PyDictIter& it = as_iter(self);
    std::optional<Pair> pair = take_next(*it.cell, engine_of<DictIndex>(it.parent));
    if (!pair) return nullptr;  // the end: no exception set
    return key_id_tuple(pair->first, pair->second);
}

PyObject* self_iter(PyObject* self) { return Ref::borrow(self).release(); }

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iter(self).parent);
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(as_iter(self).parent);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    delete as_iter(self).cell;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

constexpr const char DOC[] =
    "Lazy `(key, id)` iterator over a `DictIndex`, in sorted order, which is id order. Holds a\n"
    "reference to the parent index and streams it a chunk at a time, so it never materialises the\n"
    "whole key set.";

PyTypeObject* create_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(DOC)},
        {Py_tp_iter, slot_ptr<&self_iter>()},
        {Py_tp_iternext, slot_ptr<&next>()},
        {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quembrel._core.DictIndexIterator", static_cast<int>(sizeof(PyDictIter)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return make_type(spec);
}

}  // namespace

PyTypeObject* dict_index_iterator_type() { return type_once<&create_type>(); }

PyObject* new_dict_iterator(PyObject* index) {
    PyTypeObject* type = dict_index_iterator_type();
    auto cell = std::make_unique<Cell>();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = check(alloc(type, 0));
    as_iter(self).parent = Ref::borrow(index).release();
    as_iter(self).cell = cell.release();
    return self;
}

#ifdef QUEMBREL_TEST_HOOKS
// Stops a call with an internal failure while the iterator's mutex is held.
PyObject* dict_iterator_failure_probe(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_dict_iterator_failure_probe", {"iterator"}};
    auto [obj] = parse(sig, call);
    if (!PyObject_TypeCheck(obj, dict_index_iterator_type())) bad_argument(sig, 0, "DictIndexIterator", obj);
    Cell& cell = *as_iter(obj).cell;
    Locked lock(cell);
    cell.broken = true;
    internal_failure("probe: failure with a DictIndexIterator locked");
}
#endif

}  // namespace quembrel::python
