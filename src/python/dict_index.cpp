// quembrel._core.DictIndex: the Python face of the sorted, block-compressed
// dictionary. The constructor collects borrowed keys with the lock held and
// builds without it; build_to_file pulls keys from Python and so holds it
// throughout; persistence releases it around engine work.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dict/dict_index.hpp"
#include "python/dict_index.hpp"
#include "python/frame.hpp"
#include "python/hash_index_methods.hpp"
#include "python/index_class.hpp"
#include "python/keys.hpp"
#include "python/types.hpp"

namespace quembrel::python {

namespace {

using Engine = DictIndex;

const Engine& index_of(PyObject* self) noexcept { return engine_of<Engine>(self); }

// Writes into a buffer of exactly the blob's length.
class SpanWriter final : public blob::Writer {
public:
    explicit SpanWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}
    Status flush() override { return ok_status(); }
    std::size_t written() const noexcept { return at_; }

protected:
    Status write_bytes(const std::uint8_t* data, std::size_t n) override {
        QM_INVARIANT(n <= out_.size() - at_, "the blob fits the length it reports");
        if (n != 0) std::memcpy(out_.data() + at_, data, n);
        at_ += n;
        return ok_status();
    }

private:
    std::span<std::uint8_t> out_;
    std::size_t at_ = 0;
};

// The blob in a bytes object allocated at its exact length and filled with
// the lock released.
Ref blob_of(const Engine& index) {
    const std::uint64_t len = index.serialized_len();
    Ref blob = Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    char* dst = PyBytes_AsString(blob.get());
    if (dst == nullptr) raised();
    Status filled = unlocked([&]() -> Status {
        SpanWriter w({reinterpret_cast<std::uint8_t*>(dst), static_cast<std::size_t>(len)});
        QM_TRY(index.write_to(w));
        QM_INVARIANT(w.written() == len, "the blob is as long as serialized_len says");
        return ok_status();
    });
    take(std::move(filled));
    return blob;
}

struct Traits {
    using Engine = DictIndex;
    using Id = std::uint64_t;
    static constexpr bool reports_absence = true;
    static constexpr bool maps_files = true;
    static constexpr bool looks_up = false;  // the queries come with the dictionary's readers

    static PyTypeObject* type() { return dict_index_type(); }
    static std::uint64_t key_count(const Engine& index) { return index.key_count(); }
    static Ref blob(const Engine& index) { return blob_of(index); }
    static Result<Engine> from_shared(SharedBytes bytes, bool verify) {
        return Engine::from_shared(std::move(bytes), verify);
    }
};

namespace shared = index_methods;

PyObject* new_index(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<2> sig{"DictIndex", {"items", "block"}, 1};
    auto [items, block_obj] = parse(sig, args, kwargs);
    const std::uint64_t block = BlockArg::from(block_obj, arg_name(sig, 1)).block();
    const BorrowedKeys keys = collect_strs(items, arg_name(sig, 0));
    Result<Engine> built = unlocked([&] {
        const std::span<const BorrowedKey> all(keys);
        return Engine::build_views(dict_index::view_of(all, dict_index::build_threads(all.size(), block)), block);
    });
    return shared::wrap<Traits>(type, take(std::move(built)));
}

PyObject* build_to_file(PyObject*, Call call) {
    static constexpr Signature<3> sig{"build_to_file", {"items", "path", "block"}, 2};
    auto [items, path_obj, block_obj] = parse(sig, call);
    const std::string path = path_arg(path_obj, sig, 1);
    const std::uint64_t block = BlockArg::from(block_obj, arg_name(sig, 2)).block();
    auto slot = std::make_shared<ErrorSlot>();
    StrStream stream(Ref::checked(PyObject_GetIter(items)), slot, arg_name(sig, 0));
    // Every key comes from Python, so the lock stays held throughout.
    Result<std::uint64_t> n = Engine::build_to_file_runs([&stream] { return stream.next(); }, path, block,
                                                         [&slot] { return slot->holds(); });
    return py_int(take_streamed(std::move(n), *slot));
}

PyObject* get_block(PyObject* self, void*) { return py_int(index_of(self).block); }

constexpr const char CLASS_DOC[] =
    "DictIndex(items, block=256)\n--\n\n"
    "Ordered dictionary with the key stored for every id: exact `string \xe2\x86\x94 rank`, 2.64 B/key on real\n"
    "words.";

PyTypeObject* create_type() {
    PyMethodDef own[] = {
        {"build_to_file", method<build_to_file>(), FASTCALL | METH_STATIC,
         "build_to_file(items, path, block=256)\n--\n\n"
         "Build a dictionary over the distinct str keys of `items` straight into the file at `path`,\n"
         "sorting them through scratch files beside it rather than in memory; returns the number of\n"
         "distinct keys. The file equals what the constructor with the same keys and block followed\n"
         "by `save` writes. Holds the GIL throughout: every key comes from a Python iterator."},
    };
    PyGetSetDef getset[] = {
        {"block", slot<get_block>, nullptr, "Keys per block, as given at build time.", nullptr},
    };
    IndexClass c{"DictIndex", CLASS_DOC, slot<&new_index>, "BDX3/BDX4"};
    c.docs = {
        .load_mmap = "Open a dictionary over a read-only memory map of the file: the heads, block payloads and\n"
                     "offset arrays are read in place, the rest parsed at load, the payload checksum and the\n"
                     "per-block layout not checked. The file must not change while the index lives.",
    };
    c.methods = own;
    c.getset = getset;
    return make_index_type<Traits>(c);
}

}  // namespace

PyTypeObject* dict_index_type() { return type_once<&create_type>(); }

}  // namespace quembrel::python
