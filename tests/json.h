// A strict reader for the JSON that zizirive-status prints: enough of the
// grammar to refuse a malformed document and to look values up by name.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace json {

// A parsed JSON value: `type` says which one of the other fields holds the content, and the others
// keep their defaults. Numbers are held only as 64-bit integers.
struct Value {
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool boolean = false;
    std::int64_t number = 0;
    std::string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;
    std::vector<std::string> order;  // the object's names as written

    bool is_null() const { return type == Type::null; }
    // The named member; throws when this is not an object that has it.
    const Value &operator[](const std::string &name) const {
        // Throws for a missing name and for any value that is not an object, so a test fails
        // loudly instead of reading a default.
        const auto found = object.find(name);
        if (type != Type::object || found == object.end()) throw std::runtime_error("no member " + name);
        return found->second;
    }
    // Out of range throws `std::out_of_range` through `at`, and so does indexing a value that is
    // not an array, since its array is empty.
    const Value &operator[](std::size_t index) const { return array.at(index); }
};

// Reads one document left to right, keeping the position in `at_`, and throws `std::runtime_error`
// on the first thing it refuses.
class Reader {
  public:
    // Only a reference to the text is kept, so the string must outlive the reader; `parse` keeps
    // it alive for the whole call.
    explicit Reader(const std::string &text) : text_(text) {}

    // The whole text as one value, with nothing but blanks after it.
    Value document() {
        Value value = read();
        skip_blanks();
        // Trailing text is refused here, so "1.5" parses 1 and then fails at the '.'.
        if (at_ != text_.size()) fail("text after the document");
        return value;
    }

  private:
    // The message carries the byte offset where reading stopped, for locating the fault in printed
    // output.
    [[noreturn]] void fail(const std::string &what) const {
        throw std::runtime_error("JSON: " + what + " at byte " + std::to_string(at_));
    }
    void skip_blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) ++at_;
    }
    char peek() {
        skip_blanks();
        if (at_ == text_.size()) fail("unexpected end");
        return text_[at_];
    }
    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++at_;
    }
    // The caller must already be past blanks, as after `peek`; the word is taken only if it
    // matches exactly there.
    bool take_word(const char *word) {
        const std::string w = word;
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // A document is UTF-8 (RFC 8259): the rest of the sequence that lead
    // begins, checked whole and shortest.
    std::string utf8_sequence(char lead) {
        const auto first = static_cast<unsigned char>(lead);
        // The lead byte gives the length: 0xC3 gives 2. Continuation bytes (0x80 to 0xBF) and
        // ASCII give 0 and are refused.
        const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
        // `at_` is already one past the lead, so the sequence's last byte sits at `at_ + length -
        // 2` and must lie inside the text. Leads above 0xF4 could only begin code points above
        // U+10FFFF.
        if (length == 0 || first > 0xF4 || at_ + length - 1 > text_.size()) fail("not UTF-8");
        // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3
        // A9: 3 << 6 | 0x29 = 0xE9.
        unsigned long code = first & (0x7FU >> length);
        for (std::size_t n = 1; n < length; ++n) {
            const auto next = static_cast<unsigned char>(text_[at_ + n - 1]);
            if ((next & 0xC0U) != 0x80) fail("not UTF-8");
            code = code << 6 | (next & 0x3FU);
        }
        // Smallest code point each length may carry, which refuses overlong forms. C0 80 decodes
        // to 0, below 0x80, and fails.
        const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fail("not UTF-8");
        std::string sequence = text_.substr(at_ - 1, length);
        at_ += length - 1;
        return sequence;
    }
    static std::string encode(unsigned long code) {
        std::string out;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return out;
    }
    std::string read_string() {
        expect('"');
        std::string out;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            // Raw bytes below 0x20, such as a newline, must be escaped in JSON.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (static_cast<unsigned char>(c) >= 0x80) {
                out += utf8_sequence(c);
                continue;
            }
            if (c == '\\') {
                if (at_ == text_.size()) fail("unexpected end");
                c = text_[at_++];
                if (c == 'u') {
                    if (at_ + 4 > text_.size()) fail("short \\u escape");
                    const unsigned long code = std::stoul(text_.substr(at_, 4), nullptr, 16);
                    at_ += 4;
                    // Surrogate pairs are not joined, so any escaped surrogate, even a valid pair,
                    // is refused.
                    if (code >= 0xD800 && code <= 0xDFFF) fail("a surrogate escape");
                    out += encode(code);
                    continue;
                } else if (c == 'n') {
                    c = '\n';
                } else if (c == 't') {
                    c = '\t';
                } else if (c != '"' && c != '\\' && c != '/') {
                    fail("unknown escape");
                }
            }
            out += c;
        }
        expect('"');
        return out;
    }
    Value read() {
        Value value;
        const char c = peek();
        if (c == '{') {
            value.type = Value::Type::object;
            ++at_;
            if (peek() == '}') {
                ++at_;
                return value;
            }
            do {
                std::string name = read_string();
                expect(':');
                // Duplicate names are refused rather than one value silently winning in the map.
                if (value.object.count(name) != 0) fail("repeated name " + name);
                value.order.push_back(name);
                value.object.emplace(std::move(name), read());
            } while (peek() == ',' && ++at_ > 0);
            expect('}');
        } else if (c == '[') {
            value.type = Value::Type::array;
            ++at_;
            if (peek() == ']') {
                ++at_;
                return value;
            }
            do value.array.push_back(read());
            while (peek() == ',' && ++at_ > 0);
            expect(']');
        } else if (c == '"') {
            value.type = Value::Type::string;
            value.string = read_string();
        } else if (take_word("null")) {
        } else if (take_word("true") || take_word("false")) {
            value.type = Value::Type::boolean;
            // Only "true" ends in "ue"; "false" ends in "se".
            value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c)) != 0) {
            value.type = Value::Type::number;
            std::size_t used = 0;
            // `stoll` reads only an integer and throws on overflow; a fraction or exponent is left
            // unread and then fails the document.
            value.number = std::stoll(text_.substr(at_), &used);
            at_ += used;
        } else {
            fail("unexpected character");
        }
        return value;
    }

    const std::string &text_;
    // Position of the next unread byte; every reading step advances it.
    std::size_t at_ = 0;
};

inline Value parse(const std::string &text) { return Reader(text).document(); }

}  // namespace json
