#include "python/keys.hpp"

#include <algorithm>
#include <cstdio>

namespace quembrel::python {

namespace {

// `len()` only sizes the result; the cap keeps a lying or huge `__len__` from
// reserving memory the keys will never use (the vector grows past it anyway).
constexpr Py_ssize_t HINT_CAP = Py_ssize_t{1} << 24;
// Keys borrowed at a time by collect_pairs: the lock is released once per batch.
constexpr std::size_t PAIR_BATCH = 4096;

std::size_t capacity_hint(PyObject* items) {
    const Py_ssize_t n = PyObject_Size(items);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(std::min(n, HINT_CAP));
}

[[noreturn]] void wrong_item(ArgName arg, PyObject* item, const char* expected) {
    raise_format(PyExc_TypeError, "%.200s() argument '%s' must contain only %s, not %.80s", arg.fname, arg.name,
                 expected, shown_type_name(item).c_str());
}

// Takes over a new reference to an item and borrows its UTF-8 bytes.
BorrowedKey borrow_key(PyObject* item, ArgName arg) {
    Ref ref = Ref::steal(item);
    if (!PyUnicode_Check(item)) [[unlikely]] wrong_item(arg, item, "str");
    const std::string_view bytes = utf8_of_str(item);
    return BorrowedKey(std::move(ref), bytes);
}

// Appends items from `iterator` until it ends or `out` holds `limit` keys;
// false when the iterator reported its end.
bool pull_keys(PyObject* iterator, BorrowedKeys& out, std::size_t limit, ArgName arg) {
    while (out.size() < limit) {
        PyObject* item = PyIter_Next(iterator);
        if (item == nullptr) {
            if (PyErr_Occurred() != nullptr) raised();
            return false;
        }
        out.push_back(borrow_key(item, arg));
    }
    return true;
}

// The interpreter's sequence check, refusing a str (which would otherwise
// become a sequence of one-character keys).
void require_sequence(PyObject* obj, ArgName arg, const char* expected) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        raise_format(PyExc_TypeError, "%.200s() argument '%s' must be %s, not %.80s", arg.fname, arg.name, expected,
                     shown_type_name(obj).c_str());
    }
}

template <class Id, class Convert>
std::vector<Id> id_sequence(PyObject* ids, ArgName arg, Convert&& convert) {
    require_sequence(ids, arg, "a sequence of int");
    std::vector<Id> out;
    out.reserve(capacity_hint(ids));
    Ref iterator = Ref::checked(PyObject_GetIter(ids));
    while (true) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred() != nullptr) raised();
            return out;
        }
        // Checked here, not left to the conversion: the interpreter's own
        // TypeError for a non-integer names neither the call nor `ids`.
        if (!PyLong_Check(item.get()) && !PyIndex_Check(item.get())) [[unlikely]] {
            wrong_item(arg, item.get(), "int");
        }
        out.push_back(convert(item.get()));
    }
}

}  // namespace

BorrowedKeys collect_strs(PyObject* items, ArgName arg) {
    BorrowedKeys keys;
    keys.reserve(capacity_hint(items));
    Ref iterator = Ref::checked(PyObject_GetIter(items));
    pull_keys(iterator.get(), keys, static_cast<std::size_t>(-1), arg);
    return keys;
}

BorrowedKeys key_sequence(PyObject* keys, ArgName arg) {
    require_sequence(keys, arg, "a sequence of str");
    return collect_strs(keys, arg);
}

std::vector<hash::HashPair> collect_pairs(PyObject* items, ArgName arg) {
    std::vector<hash::HashPair> pairs;
    pairs.reserve(capacity_hint(items));
    Ref iterator = Ref::checked(PyObject_GetIter(items));
    BorrowedKeys batch;
    batch.reserve(PAIR_BATCH);
    while (true) {
        batch.clear();
        const bool more = pull_keys(iterator.get(), batch, PAIR_BATCH, arg);
        // An exhausted iterator is asked once more on the next round; only an
        // empty round ends the collection.
        if (!more && batch.empty()) return pairs;
        // Grown geometrically: an exact reserve per batch would copy every
        // pair collected so far once per 4,096 keys when there is no hint.
        if (pairs.capacity() - pairs.size() < batch.size()) {
            pairs.reserve(std::max(pairs.capacity() * 2, pairs.size() + batch.size()));
        }
        unlocked([&] {
            for (const BorrowedKey& key : batch) pairs.push_back(hash::hash_pair(key.data(), key.size()));
        });
    }
}

std::vector<std::uint32_t> id_sequence_u32(PyObject* ids, ArgName arg) {
    return id_sequence<std::uint32_t>(ids, arg, [](PyObject* item) { return u32_of(item); });
}

std::vector<std::uint64_t> id_sequence_u64(PyObject* ids, ArgName arg) {
    return id_sequence<std::uint64_t>(ids, arg, [](PyObject* item) {
        Ref index = Ref::checked(PyNumber_Index(item));
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) raised();
        return static_cast<std::uint64_t>(v);
    });
}

// ---- streamed keys --------------------------------------------------------------------

class ErrorSlot::Borrow {
public:
    explicit Borrow(ErrorSlot& slot) : slot_(slot) {
        QM_INVARIANT(!slot_.busy_, "the error slot is already in use");
        slot_.busy_ = true;
    }
    ~Borrow() { slot_.busy_ = false; }

private:
    ErrorSlot& slot_;
};

void ErrorSlot::park_pending() {
    Borrow borrow(*this);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    QM_INVARIANT(type != nullptr, "an exception is parked that is not pending");
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    // Filled at most once: streams stop pulling as soon as it holds one.
    if (holds()) return;
    type_ = std::move(t);
    value_ = std::move(v);
    traceback_ = std::move(tb);
}

bool ErrorSlot::holds_or_interrupted() {
    if (holds()) return true;
    if (PyErr_CheckSignals() == 0) return false;
    park_pending();
    return true;
}

bool ErrorSlot::restore() {
    Borrow borrow(*this);
    if (!holds()) return false;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return true;
}

SourceFailed failed_or_interrupted(ErrorSlot& slot) {
    return [&slot] { return slot.holds_or_interrupted(); };
}

std::optional<std::string_view> StrStream::next() {
    if (ended_) return std::nullopt;
    auto end = [this]() -> std::optional<std::string_view> {
        ended_ = true;
        iterator_.reset();
        return std::nullopt;
    };
    if (slot_->holds()) return end();
    PyObject* item = PyIter_Next(iterator_.get());
    if (item == nullptr) {
        if (PyErr_Occurred() != nullptr) slot_->park_pending();
        return end();
    }
    Ref ref = Ref::steal(item);
    if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must yield only str, not %.80s", arg_.fname, arg_.name,
                     shown_type_name(item).c_str());
        slot_->park_pending();
        return end();
    }
    Py_ssize_t n = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(item, &n);
    if (bytes == nullptr) {
        slot_->park_pending();
        return end();
    }
    current_.assign(bytes, static_cast<std::size_t>(n));
    return std::string_view(current_);
}

// ---- block ------------------------------------------------------------------------------

BlockArg BlockArg::from(PyObject* obj, ArgName arg) {
    BlockArg out;
    if (obj == nullptr) return out;
    if (try_u64_of(obj, out.size)) return out;
    if (PyUnicode_Check(obj)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (s != nullptr) {
            out.kind = Kind::Name;
            out.name.assign(s, static_cast<std::size_t>(n));
            return out;
        }
        PyErr_Clear();
    }
    raise_format(PyExc_TypeError, "%.200s() argument '%s' must be an int in 0..2**64-1 or a str, not %.80s",
                 arg.fname, arg.name, shown_type_name(obj).c_str());
}

namespace {

// Decodes one UTF-8 code point of valid text (a str's UTF-8 always is).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
}

// The name in double quotes, a backslash before a quote or a backslash, and
// control characters escaped, so the message shows exactly what was given.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(name, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.append(name.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::uint64_t BlockArg::block() const {
    if (kind == Kind::Size) return size;
    if (name == "fast") return 32;
    if (name == "balanced") return 256;
    if (name == "compact") return 1024;
    raise(PyExc_ValueError,
          "dict: block must be an int in 1..=1024 or one of 'fast', 'balanced', 'compact', not " + quoted(name));
}

}  // namespace quembrel::python
