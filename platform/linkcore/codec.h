// Message bodies described once for writer and reader. A message names its
// fields in order, with their limits, in a Walk member:
//
//     template <class V> void Walk(V& v) { v.U32(search); v.U32(max); v.Check(max <= 64); }
//
// The same Walk drives the Writer (which encodes the fields) and the Reader
// (which decodes and checks them), so the two peers cannot drift apart field
// by field: a body either reads back exactly as it was written, or it is
// refused whole. Numbers are little-endian.
#pragma once

#include "frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace talvoro::linkcore {

// How a text sits in its zero-padded field.
enum class TextEnd {
    kZero,        // written cut to width - 1; read only with its zero
    kZeroOrFull,  // written cut to width - 1; read to its zero or the field's end
    kFull,        // written up to width bytes; read to its zero or the field's end
};

// Encodes fields in order. Check and Verify are the reader's; the writer
// trusts its caller (whatever it writes, the peer's reader checks).
class Writer {
public:
    Writer& U8(const uint8_t& v)
    {
        out_.push_back(v);
        return *this;
    }
    Writer& U16(const uint16_t& v) { return Le(v, 2); }
    Writer& U32(const uint32_t& v) { return Le(v, 4); }
    Writer& I32(const int32_t& v) { return Le(uint32_t(v), 4); }
    Writer& U64(const uint64_t& v) { return Le(v, 8); }
    // A text in a zero-padded field of width bytes.
    Writer& Text(const std::string& s, size_t width, TextEnd end = TextEnd::kZero);
    template <size_t N>
    Writer& Raw(const std::array<uint8_t, N>& a)
    {
        return Bytes(a);
    }
    // Bytes as they are (for bodies built by hand).
    Writer& Bytes(std::span<const uint8_t> b)
    {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    // A field of n bytes: b cut or zero-padded to n.
    Writer& View(const std::span<const uint8_t>& b, size_t n);
    // Bytes with a 32-bit length in front.
    Writer& Blob(const std::vector<uint8_t>& b, size_t, size_t) { return U32(uint32_t(b.size())).Bytes(b); }
    Writer& Blob(const std::span<const uint8_t>& b, size_t, size_t) { return U32(uint32_t(b.size())).Bytes(b); }
    // The rest of the body.
    Writer& Tail(const std::span<const uint8_t>& b, size_t, size_t) { return Bytes(b); }
    // A 32-bit count, then each element: its own Walk, or each(writer, element).
    template <class E>
    Writer& List(const std::vector<E>& v, size_t max)
    {
        return List(v, max, [](Writer& w, E& e) { e.Walk(w); });
    }
    template <class E, class F>
    Writer& List(const std::vector<E>& v, size_t, F each)
    {
        U32(uint32_t(v.size()));
        for (const E& e : v)
            each(*this, const_cast<E&>(e));
        return *this;
    }
    // A packed record as its bytes.
    template <class T>
    Writer& Record(const T& rec)
    {
        return Bytes(std::span(reinterpret_cast<const uint8_t*>(&rec), sizeof(T)));
    }
    void Check(bool) {}
    template <class F>
    void Verify(F&&)
    {
    }
    std::vector<uint8_t>& out() { return out_; }

private:
    Writer& Le(uint64_t v, size_t n);
    std::vector<uint8_t> out_;
};

// Decodes and checks fields in order. A read past the end or a failed check
// leaves the reader failed (later fields read as zeros); the caller looks at
// ok() once, after the last field.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    void U8(uint8_t& v) { v = uint8_t(Le(1)); }
    void U16(uint16_t& v) { v = uint16_t(Le(2)); }
    void U32(uint32_t& v) { v = uint32_t(Le(4)); }
    void I32(int32_t& v) { v = int32_t(uint32_t(Le(4))); }
    void U64(uint64_t& v) { v = Le(8); }
    void Text(std::string& s, size_t width, TextEnd end = TextEnd::kZero);
    template <size_t N>
    void Raw(std::array<uint8_t, N>& a)
    {
        const auto b = Take(N);
        if (!b.empty())
            std::memcpy(a.data(), b.data(), N);
    }
    // A view of n bytes into the body, valid while the body is.
    void View(std::span<const uint8_t>& b, size_t n) { b = Take(n); }
    void Blob(std::vector<uint8_t>& b, size_t min, size_t max);
    void Blob(std::span<const uint8_t>& b, size_t min, size_t max);
    void Tail(std::span<const uint8_t>& b, size_t min, size_t max);
    template <class E>
    void List(std::vector<E>& v, size_t max)
    {
        List(v, max, [](Reader& r, E& e) { e.Walk(r); });
    }
    template <class E, class F>
    void List(std::vector<E>& v, size_t max, F each)
    {
        uint32_t n = 0;
        U32(n);
        // Counted before anything is allocated from the count.
        Check(n <= max && n <= remaining());
        v.clear();
        for (uint32_t i = 0; ok() && i < n; ++i)
            each(*this, v.emplace_back());
    }
    template <class T>
    void Record(T& rec)
    {
        const auto b = Take(sizeof(T));
        if (!b.empty())
            std::memcpy(&rec, b.data(), sizeof(T));
    }
    void Check(bool c)
    {
        if (!c)
            failed_ = true;
    }
    // A check that reads (or tidies) what came in: f runs only on the reader
    // and only while nothing failed; false fails the body.
    template <class F>
    void Verify(F&& f)
    {
        if (!failed_)
            Check(f());
    }
    bool ok() const { return !failed_; }
    bool at_end() const { return at_ == b_.size(); }
    size_t remaining() const { return b_.size() - at_; }

private:
    std::span<const uint8_t> Take(size_t n);
    uint64_t Le(size_t n);
    std::span<const uint8_t> b_;
    size_t at_ = 0;
    bool failed_ = false;
};

// The body of m.
template <class M>
std::vector<uint8_t> Body(const M& m)
{
    Writer w;
    const_cast<M&>(m).Walk(w);
    return std::move(w.out());
}

// Reads exactly one m from body, starting from start (for a message whose
// shape the caller knows beforehand); out is written only on success.
template <class M>
bool ParseFrom(std::span<const uint8_t> body, M start, M& out)
{
    Reader r(body);
    start.Walk(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = std::move(start);
    return true;
}
template <class M>
bool Parse(std::span<const uint8_t> body, M& out)
{
    return ParseFrom(body, M{}, out);
}

// A pan-tilt-zoom command: channel, command and four parameters, the body
// both device links send for it.
struct PtzCommand {
    int32_t channel = 0, command = 0, p[4] = {0, 0, 0, 0};
    template <class V>
    void Walk(V& v)
    {
        v.I32(channel);
        v.I32(command);
        for (int32_t& x : p)
            v.I32(x);
    }
};

// What a link's wire namespace takes in with one using-directive.
namespace bodies {
using linkcore::Body;
using linkcore::Parse;
using linkcore::ParseFrom;
using linkcore::Reader;
using linkcore::SplitReply;
using linkcore::TextEnd;
using linkcore::Writer;
}  // namespace bodies

}  // namespace talvoro::linkcore
