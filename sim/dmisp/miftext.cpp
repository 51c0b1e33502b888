/*
 * Parses a component description written as MIF text into a Component, and writes a Component back
 * out as MIF text. A Lexer turns the text into tokens. A Parser reads the component, its named
 * enumerations, its groups and its tables into raw records, checking each as it goes. Its finish
 * step then builds the installed groups: each table becomes a copy of a template group filled with
 * rows. Every step that makes the model grow is counted against a byte budget first. The writer
 * emits templates, tables and plain groups in the shape the parser accepts, so written text parses
 * again.
 */
#include "dmisp/miftext.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <strings.h>

namespace dmisp {

namespace {

// ---- Lexer ----------------------------------------------------------------

struct Token {
    // End is what every call returns once the input is used up; Punct holds one of the characters
    // = , { } ( ).
    enum Kind { End, Word, Number, String, Punct } kind = End;
    std::string text; // word, string characters, or the punctuation character
    // Set only for Number tokens, already range-checked and signed.
    int64_t number = 0;
    // Line on which the token starts, counted from 1; taken after blanks and comments are skipped.
    int line = 0;
};

// A parse failure: the line and reason of the first error.
struct Failure {
    // Line the error is reported on; parseMif puts it between the file name and the reason.
    int line;
    std::string reason;
};

// Splits the text into tokens one at a time on request; it keeps the read position and the current
// line, and it stops at the first error.
class Lexer {
public:
    // Keeps a reference to the text, so the text must outlive the lexer.
    explicit Lexer(const std::string& text) : s_(text) {}

    // Next token, or a failure.
    bool next(Token* t, Failure* f)
    {
        // Blanks are skipped first so that the recorded line is the token's own line, not the line
        // of a preceding comment.
        skipBlanks();
        t->line = line_;
        t->text.clear();
        t->number = 0;
        // At the end of input it keeps returning End, so callers may ask again without harm.
        if (p_ >= s_.size()) {
            t->kind = Token::End;
            return true;
        }
        char c = s_[p_];
        if (c == '"')
            return string(t, f);
        // A minus sign starts a number only when a digit follows it; "-x" falls through to the
        // unexpected-character error.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '-' && p_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_ + 1]))))
            return number(t, f);
        // Words may contain '-' after the first character, which is how "read-only" and
        // "read-write" come through as one word.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = p_;
            while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_' ||
                                      s_[p_] == '-'))
                ++p_;
            t->kind = Token::Word;
            t->text = s_.substr(start, p_ - start);
            return true;
        }
        // Any other character is an error, reported in readable form by printable.
        if (c == '=' || c == ',' || c == '{' || c == '}' || c == '(' || c == ')') {
            ++p_;
            t->kind = Token::Punct;
            t->text = std::string(1, c);
            return true;
        }
        *f = {line_, std::string("unexpected character '") + printable(c) + "'"};
        return false;
    }

private:
    // Renders a byte for error messages: printable characters as themselves, others as \x followed
    // by two hex digits, for example a tab as \x09.
    static std::string printable(char c)
    {
        if (std::isprint(static_cast<unsigned char>(c)))
            return std::string(1, c);
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
        return buf;
    }

    // Consumes spaces, other blank characters and // comments up to the newline; the newline
    // itself is consumed by the loop so that line_ counts it.
    void skipBlanks()
    {
        while (p_ < s_.size()) {
            char c = s_[p_];
            if (c == '\n') {
                ++line_;
                ++p_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++p_;
            } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
                while (p_ < s_.size() && s_[p_] != '\n')
                    ++p_;
            } else {
                break;
            }
        }
    }

    // Reads an optionally negative integer: "0x" means hex, a leading 0 means octal, otherwise
    // decimal, so "010" is 8 and "08" is rejected.
    bool number(Token* t, Failure* f)
    {
        bool negative = false;
        if (s_[p_] == '-') {
            negative = true;
            ++p_;
        }
        int base = 10;
        // In "0x", both prefix characters are skipped. With no digits after them, p_ stays at
        // start and the literal is rejected.
        if (s_[p_] == '0' && p_ + 1 < s_.size() && (s_[p_ + 1] == 'x' || s_[p_ + 1] == 'X')) {
            base = 16;
            p_ += 2;
        } else if (s_[p_] == '0') {
            // For octal the leading 0 stays in place and is read as a digit, so a lone "0" parses
            // as zero.
            base = 8;
        }
        size_t start = p_;
        uint64_t value = 0;
        bool overflow = false;
        // Every letter and digit is taken as part of the literal, so "12abc" is rejected as a
        // whole instead of splitting into a number and a word.
        while (p_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[p_]))) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[p_])));
            // Letters beyond f get 99, which fails the base check for any base.
            int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 99;
            if (digit >= base) {
                *f = {line_, "bad integer literal"};
                return false;
            }
            // Notes overflow before it happens: value*base+digit exceeds UINT64_MAX exactly when
            // value exceeds (UINT64_MAX-digit)/base, using integer division.
            if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
                overflow = true;
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
            ++p_;
        }
        if (p_ == start) {
            *f = {line_, "bad integer literal"};
            return false;
        }
        // Negative numbers may reach INT64_MAX+1, so "-9223372036854775808" is accepted and
        // positive values stop at INT64_MAX.
        if (overflow || value > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) {
            *f = {line_, "integer out of range"};
            return false;
        }
        t->kind = Token::Number;
        // 0 - value is computed in unsigned arithmetic, so the magnitude INT64_MAX+1 becomes
        // INT64_MIN without signed overflow.
        t->number = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
        return true;
    }

    // Reads a quoted string on one line and decodes the escapes \n, \t, \\, \" and \x with one or
    // two hex digits, for example "\x41" gives 'A'. Any other escape is an error.
    bool string(Token* t, Failure* f)
    {
        int startLine = line_;
        ++p_; // opening quote
        std::string out;
        for (;;) {
            // A newline before the closing quote ends the string as unterminated, reported at the
            // line where it opened.
            if (p_ >= s_.size() || s_[p_] == '\n') {
                *f = {startLine, "unterminated string"};
                return false;
            }
            char c = s_[p_++];
            if (c == '"')
                break;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (p_ >= s_.size()) {
                *f = {startLine, "unterminated string"};
                return false;
            }
            char e = s_[p_++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case 'x': {
                int v = 0, digits = 0;
                // At most two hex digits are read, so "\x414" gives 'A' followed by '4'.
                while (digits < 2 && p_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[p_]))) {
                    char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[p_++])));
                    v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : h - 'a' + 10);
                    ++digits;
                }
                if (digits == 0) {
                    *f = {line_, "bad escape \\x without hex digits"};
                    return false;
                }
                out.push_back(static_cast<char>(v));
                break;
            }
            default:
                *f = {line_, std::string("bad escape \\") + printable(e)};
                return false;
            }
        }
        t->kind = Token::String;
        t->text = std::move(out);
        return true;
    }

    // Reference to the caller's text, not a copy.
    const std::string& s_;
    size_t p_ = 0;
    // Lines are counted from 1.
    int line_ = 1;
};

// What a component may take, counted in bytes of the model: its attributes
// with their enumerations, and its rows with every string at its declared
// size, so that no set can make it grow beyond; and, on the way, the copies
// of named enumerations. Text of at most MaxMifSize stays far below it
// unless it multiplies itself: rows copying a long template value, or
// attributes a long enumeration.
constexpr uint64_t MaxComponentBytes = 16u << 20;

// Size of an enumeration in the budget's measure: each entry's own size plus its text length.
uint64_t enumerationBytes(const Enumeration& e)
{
    uint64_t n = 0;
    for (const auto& entry : e)
        n += sizeof entry + entry.second.size();
    return n;
}

// Budget size of a group's attribute definitions, counting each attribute's strings, its default
// text and its enumeration.
uint64_t attributeBytes(const Group& g)
{
    uint64_t n = 0;
    for (const Attribute& a : g.attributes)
        n += sizeof a + a.name.size() + a.description.size() + a.value.text.size() + enumerationBytes(a.enumeration);
    return n;
}

// Budget size of one row, counting every string at its declared maximum so that setting values
// later cannot outgrow it. For example, an integer attribute plus a displaystring(64) costs
// sizeof(Row) + 2*sizeof(Value) + 64.
uint64_t rowBytes(const Group& g)
{
    uint64_t n = sizeof(Row);
    for (const Attribute& a : g.attributes)
        n += sizeof(Value) + (isStringType(a.type) ? a.maxSize : a.type == TypeDate ? DateSize : 0);
    return n;
}

// Keywords are compared case-insensitively, so "START Group" reads like "start group".
bool wordIs(const Token& t, const char* w)
{
    return t.kind == Token::Word && strcasecmp(t.text.c_str(), w) == 0;
}

// ---- Parser -----------------------------------------------------------------

// A value as written: converted once the attribute's type is known.
struct RawValue {
    // Omitted exists only in table rows, where a value between commas was left out; Word holds
    // "unknown" or "unsupported" in lower case.
    enum Kind { Omitted, Number, String, Word } kind = Omitted;
    int64_t number = 0;
    std::string text;
    int line = 0;
};

// An attribute as parsed, before its named enumeration is looked up and its written value is
// converted to its type.
struct RawAttribute {
    Attribute a;
    std::optional<RawValue> value;
    std::string enumName; // a named enumeration to resolve
    int enumLine = 0;
    int line = 0;
    // Records that a type was given, both to reject a second one and to require one.
    bool hasType = false;
};

// A group as parsed. hasId decides whether it is installed on its own or only serves as a template
// for tables.
struct RawGroup {
    Group g;
    bool hasId = false;
    int line = 0;
    int idLine = 0;
    // Position among all groups and tables of the component, taken from the counter they share; it
    // is used to pick a table's template.
    size_t order = 0;
};

struct RawTable {
    std::string name;
    std::string className;
    uint32_t id = 0;
    bool hasId = false;
    int line = 0;
    int idLine = 0;
    size_t order = 0;
    // Each row keeps its values as written; rowLines holds, at the same index, the line of the
    // row's '{', for errors.
    std::vector<std::vector<RawValue>> rows;
    std::vector<int> rowLines;
};

struct NamedEnum {
    // Integer unless the enumeration block says counter or gauge.
    uint32_t type = TypeInteger;
    Enumeration values;
};

// Recursive-descent parser over a single lookahead token, tok_. Each block method reads its items
// up to its "end" and reports the first error through f_. The component-level data is stored in
// members: named enumerations, groups, tables, and the order counter and byte budget that finish
// uses.
class Parser {
public:
    Parser(const std::string& text) : lex_(text) {}

    // Grammar: an optional language, then "start component", its body, and "end component" with
    // nothing after it. out is written only on success.
    bool run(Component* out, Failure* f)
    {
        // f_ must be set before the first advance, because lexer errors are written through it.
        f_ = f;
        if (!advance())
            return false;
        Component c;
        // A language given inside the component body is read as well and replaces this one.
        if (wordIs(tok_, "language")) {
            if (!advance() || !expectPunct("=") || !stringValue(&c.language))
                return false;
        }
        int startLine = tok_.line;
        if (!expectWord("start") || !expectWord("component"))
            return false;
        if (!componentBody(&c, startLine))
            return false;
        if (tok_.kind != Token::End)
            return fail(tok_.line, "text after end component");
        *out = std::move(c);
        return true;
    }

private:
    // Always returns false, so callers can write "return fail(...)".
    bool fail(int line, std::string reason)
    {
        *f_ = {line, std::move(reason)};
        return false;
    }

    // Fetches the next token into tok_; a lexer error fills *f_ and yields false.
    bool advance() { return lex_.next(&tok_, f_); }

    // Counts `bytes` against MaxComponentBytes before they are taken.
    bool charge(int line, uint64_t bytes)
    {
        // The check is written as a subtraction because spent_ never exceeds MaxComponentBytes, so
        // the subtraction cannot wrap while spent_ + bytes could.
        if (bytes > MaxComponentBytes - spent_)
            return fail(line, "the component would take more than " + std::to_string(MaxComponentBytes) +
                                  " bytes; refusing it");
        spent_ += bytes;
        return true;
    }

    // Names a token for error messages, for example "number 12" or "string \"abc\"".
    std::string describe(const Token& t)
    {
        switch (t.kind) {
        case Token::End: return "end of file";
        case Token::Word: return "'" + t.text + "'";
        case Token::Number: return "number " + std::to_string(t.number);
        case Token::String: return "string \"" + t.text + "\"";
        case Token::Punct: return "'" + t.text + "'";
        }
        return "?";
    }

    // On success the matched token is consumed.
    bool expectWord(const char* w)
    {
        if (!wordIs(tok_, w))
            return fail(tok_.line, std::string("expected '") + w + "', found " + describe(tok_));
        return advance();
    }

    bool expectPunct(const char* p)
    {
        if (tok_.kind != Token::Punct || tok_.text != p)
            return fail(tok_.line, std::string("expected '") + p + "', found " + describe(tok_));
        return advance();
    }

    // One or more adjacent string literals, concatenated.
    bool stringValue(std::string* out)
    {
        // At least one string is required. Adjacent strings such as "ab" "cd" join into "abcd",
        // which lets long texts span lines.
        if (tok_.kind != Token::String)
            return fail(tok_.line, "expected a string, found " + describe(tok_));
        out->clear();
        while (tok_.kind == Token::String) {
            *out += tok_.text;
            if (!advance())
                return false;
        }
        return true;
    }

    // Accepts only a Number token within [min, max]; what names the expected thing in both errors.
    bool integerValue(int64_t* out, int64_t min, int64_t max, const char* what)
    {
        if (tok_.kind != Token::Number)
            return fail(tok_.line, std::string("expected ") + what + ", found " + describe(tok_));
        if (tok_.number < min || tok_.number > max)
            return fail(tok_.line, std::string(what) + " out of range");
        *out = tok_.number;
        return advance();
    }

    bool idValue(uint32_t* out)
    {
        int64_t v;
        // Ids run from 1 to UINT32_MAX, so 0 and negatives are rejected.
        if (!integerValue(&v, 1, UINT32_MAX, "an id"))
            return false;
        *out = static_cast<uint32_t>(v);
        return true;
    }

    // "end <what>" reached? Consumes it.
    bool atEnd(const char* what, bool* done)
    {
        *done = false;
        // A token other than "end" leaves everything unconsumed with done false, so the caller can
        // read it as an item.
        if (!wordIs(tok_, "end"))
            return true;
        if (!advance())
            return false;
        if (!wordIs(tok_, what))
            return fail(tok_.line, std::string("expected 'end ") + what + "', found 'end' " + describe(tok_));
        *done = true;
        return advance();
    }

    // Reads component items until "end component": name, description, language, and blocks for
    // groups, tables and named enumerations. A name is required; finish then builds the groups.
    bool componentBody(Component* c, int startLine)
    {
        bool haveName = false;
        for (;;) {
            bool done;
            if (!atEnd("component", &done))
                return false;
            if (done)
                break;
            if (tok_.kind == Token::End)
                return fail(tok_.line, "missing 'end component'");
            // The keyword is copied because advance overwrites tok_ while its line is still needed
            // for errors.
            Token key = tok_;
            if (wordIs(key, "name")) {
                if (!advance() || !expectPunct("=") || !stringValue(&c->name))
                    return false;
                haveName = true;
            } else if (wordIs(key, "description")) {
                if (!advance() || !expectPunct("=") || !stringValue(&c->description))
                    return false;
            } else if (wordIs(key, "language")) {
                if (!advance() || !expectPunct("=") || !stringValue(&c->language))
                    return false;
            } else if (wordIs(key, "start")) {
                if (!advance())
                    return false;
                if (wordIs(tok_, "group")) {
                    if (!advance() || !group(key.line))
                        return false;
                } else if (wordIs(tok_, "table")) {
                    if (!advance() || !table(key.line))
                        return false;
                } else if (wordIs(tok_, "enum")) {
                    int line = tok_.line;
                    if (!advance())
                        return false;
                    NamedEnum e;
                    std::string name;
                    // enumBody consumes everything through "end enum".
                    if (!enumBody(&e, &name))
                        return false;
                    if (name.empty())
                        return fail(line, "enumeration at component level without a name");
                    // Enumeration names are stored in lower case, so they match case-insensitively
                    // and "Colors" and "colors" count as the same name.
                    std::string lower = lowered(name);
                    if (enums_.count(lower))
                        return fail(line, "enumeration \"" + name + "\" declared twice");
                    // A named enumeration must be declared before the end of any group that uses
                    // it, because attributes are resolved at that point.
                    enums_[lower] = e;
                } else {
                    return fail(tok_.line, "unknown block " + describe(tok_) + " in component");
                }
            } else {
                return fail(key.line, "unknown keyword " + describe(key) + " in component");
            }
        }
        if (!haveName)
            return fail(startLine, "component without a name");
        return finish(c);
    }

    // Takes its argument by value and returns a lower-cased copy.
    static std::string lowered(std::string s)
    {
        for (char& ch : s)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    // Items of "start enum" up to and including "end enum".
    bool enumBody(NamedEnum* e, std::string* name)
    {
        // Reads name, type and "number = string" items in any order; a later name replaces an
        // earlier one.
        for (;;) {
            bool done;
            if (!atEnd("enum", &done))
                return false;
            if (done)
                return true;
            if (tok_.kind == Token::End)
                return fail(tok_.line, "missing 'end enum'");
            if (wordIs(tok_, "name")) {
                if (!advance() || !expectPunct("=") || !stringValue(name))
                    return false;
            } else if (wordIs(tok_, "type")) {
                int line = tok_.line;
                if (!advance() || !expectPunct("="))
                    return false;
                if (wordIs(tok_, "integer") || wordIs(tok_, "int"))
                    e->type = TypeInteger;
                else if (wordIs(tok_, "counter"))
                    e->type = TypeCounter;
                else if (wordIs(tok_, "gauge"))
                    e->type = TypeGauge;
                else
                    return fail(line, "enumeration type must be integer, counter or gauge");
                if (!advance())
                    return false;
            } else if (tok_.kind == Token::Number) {
                int line = tok_.line;
                int64_t v = tok_.number;
                // Values from INT32_MIN up to 0xFFFFFFFF are allowed; those above INT32_MAX are
                // stored by their 32-bit pattern, so 4294967295 becomes -1.
                if (v < INT32_MIN || v > 0xFFFFFFFFll)
                    return fail(line, "enumeration value out of range");
                if (!advance() || !expectPunct("="))
                    return false;
                std::string text;
                if (!stringValue(&text))
                    return false;
                int32_t value = static_cast<int32_t>(static_cast<uint32_t>(v));
                // Duplicates are compared after that wrap, so writing both 4294967295 and -1 is an
                // error.
                for (const auto& p : e->values)
                    if (p.first == value)
                        return fail(line, "enumeration value " + std::to_string(value) + " given twice");
                e->values.emplace_back(value, text);
            } else {
                return fail(tok_.line, "unknown keyword " + describe(tok_) + " in enumeration");
            }
        }
    }

    // Reads a group block into a RawGroup. At the end it sorts the attributes by id, resolves
    // their enumerations and default values, checks the keys, and appends the group to groups_.
    // Name and class are required; an id is optional.
    bool group(int startLine)
    {
        RawGroup rg;
        rg.line = startLine;
        // Groups and tables draw from the same counter, so their relative order in the text is
        // known later.
        rg.order = order_++;
        std::vector<RawAttribute> attrs;
        bool haveName = false, haveClass = false;
        int keyLine = 0;
        for (;;) {
            bool done;
            if (!atEnd("group", &done))
                return false;
            if (done)
                break;
            if (tok_.kind == Token::End)
                return fail(tok_.line, "missing 'end group'");
            Token key = tok_;
            if (wordIs(key, "name")) {
                if (!advance() || !expectPunct("=") || !stringValue(&rg.g.name))
                    return false;
                haveName = true;
            } else if (wordIs(key, "class")) {
                if (!advance() || !expectPunct("=") || !stringValue(&rg.g.className))
                    return false;
                haveClass = true;
            } else if (wordIs(key, "description")) {
                if (!advance() || !expectPunct("=") || !stringValue(&rg.g.description))
                    return false;
            } else if (wordIs(key, "id")) {
                rg.idLine = key.line;
                if (!advance() || !expectPunct("=") || !idValue(&rg.g.id))
                    return false;
                rg.hasId = true;
            } else if (wordIs(key, "key")) {
                keyLine = key.line;
                if (!advance() || !expectPunct("="))
                    return false;
                // A second "key =" line replaces the first list instead of adding to it.
                rg.g.keys.clear();
                for (;;) {
                    uint32_t k;
                    if (!idValue(&k))
                        return false;
                    // Keys must be distinct; "key = 1, 1" fails on the second 1.
                    if (std::find(rg.g.keys.begin(), rg.g.keys.end(), k) != rg.g.keys.end())
                        return fail(keyLine, "key attribute " + std::to_string(k) + " named twice");
                    rg.g.keys.push_back(k);
                    if (tok_.kind == Token::Punct && tok_.text == ",") {
                        if (!advance())
                            return false;
                        continue;
                    }
                    break;
                }
            } else if (wordIs(key, "start")) {
                if (!advance())
                    return false;
                if (!wordIs(tok_, "attribute"))
                    return fail(tok_.line, "unknown block " + describe(tok_) + " in group");
                RawAttribute ra;
                ra.line = key.line;
                if (!advance() || !attribute(&ra))
                    return false;
                for (const RawAttribute& o : attrs)
                    if (o.a.id == ra.a.id)
                        return fail(ra.line, "attribute id " + std::to_string(ra.a.id) + " used twice in group");
                attrs.push_back(std::move(ra));
            } else {
                return fail(key.line, "unknown keyword " + describe(key) + " in group");
            }
        }
        if (!haveName)
            return fail(rg.line, "group without a name");
        if (!haveClass)
            return fail(rg.line, "group without a class");
        // Attributes end up in id order whatever their order in the text, and row values in tables
        // follow this order.
        std::sort(attrs.begin(), attrs.end(), [](const RawAttribute& x, const RawAttribute& y) { return x.a.id < y.a.id; });
        for (RawAttribute& ra : attrs) {
            if (!resolveAttribute(&ra))
                return false;
            rg.g.attributes.push_back(ra.a);
        }
        // Keys are checked only after all attributes are read, so a key may name an attribute
        // declared after it.
        for (uint32_t k : rg.g.keys)
            if (rg.g.attributeIndex(k) < 0)
                return fail(keyLine, "key attribute " + std::to_string(k) + " is not an attribute of the group");
        groups_.push_back(std::move(rg));
        return true;
    }

    // Reads one attribute block up to "end attribute". Name, id and type are required; the value
    // stays raw until its type is settled in resolveAttribute.
    bool attribute(RawAttribute* ra)
    {
        bool haveName = false, haveId = false;
        for (;;) {
            bool done;
            if (!atEnd("attribute", &done))
                return false;
            if (done)
                break;
            if (tok_.kind == Token::End)
                return fail(tok_.line, "missing 'end attribute'");
            Token key = tok_;
            if (wordIs(key, "name")) {
                if (!advance() || !expectPunct("=") || !stringValue(&ra->a.name))
                    return false;
                haveName = true;
            } else if (wordIs(key, "description")) {
                if (!advance() || !expectPunct("=") || !stringValue(&ra->a.description))
                    return false;
            } else if (wordIs(key, "id")) {
                if (!advance() || !expectPunct("=") || !idValue(&ra->a.id))
                    return false;
                haveId = true;
            } else if (wordIs(key, "type")) {
                // A second type would leave the first one's enumeration
                // behind, and the written text would no longer parse.
                if (ra->hasType)
                    return fail(key.line, "attribute type given twice");
                if (!advance() || !expectPunct("=") || !type(ra))
                    return false;
                ra->hasType = true;
            } else if (wordIs(key, "access")) {
                if (!advance() || !expectPunct("="))
                    return false;
                // Access is kept as a code: 1 read-only, 2 read-write, 3 write-only.
                if (wordIs(tok_, "read-only"))
                    ra->a.access = 1;
                else if (wordIs(tok_, "read-write"))
                    ra->a.access = 2;
                else if (wordIs(tok_, "write-only"))
                    ra->a.access = 3;
                else
                    return fail(tok_.line, "unknown access " + describe(tok_));
                if (!advance())
                    return false;
            } else if (wordIs(key, "storage")) {
                if (!advance() || !expectPunct("="))
                    return false;
                if (wordIs(tok_, "common"))
                    ra->a.specific = false;
                else if (wordIs(tok_, "specific"))
                    ra->a.specific = true;
                else
                    return fail(tok_.line, "unknown storage " + describe(tok_));
                if (!advance())
                    return false;
            } else if (wordIs(key, "value")) {
                if (!advance() || !expectPunct("="))
                    return false;
                RawValue v;
                // Outside a row a value may not be left empty.
                if (!rawValue(&v, false))
                    return false;
                ra->value = v;
            } else {
                return fail(key.line, "unknown keyword " + describe(key) + " in attribute");
            }
        }
        if (!haveName)
            return fail(ra->line, "attribute without a name");
        if (!haveId)
            return fail(ra->line, "attribute without an id");
        if (!ra->hasType)
            return fail(ra->line, "attribute without a type");
        return true;
    }

    // Reads "(n)" after a string type word, with n from 0 to 65535, which becomes the attribute's
    // maxSize.
    bool sizedType(RawAttribute* ra, uint32_t t)
    {
        int line = tok_.line;
        if (!advance())
            return false;
        // Errors about a missing size point at the type word's line.
        if (tok_.kind != Token::Punct || tok_.text != "(")
            return fail(line, "string type without a size");
        if (!advance())
            return false;
        int64_t n;
        if (!integerValue(&n, 0, 65535, "a size") || !expectPunct(")"))
            return false;
        ra->a.type = t;
        ra->a.maxSize = static_cast<uint32_t>(n);
        return true;
    }

    // Reads a type: a plain word from the table, a sized string type, an inline "start enum"
    // block, or else a name taken as a named enumeration.
    bool type(RawAttribute* ra)
    {
        static const struct {
            const char* word;
            uint32_t type;
            uint32_t size;
        } plain[] = {
            {"counter", TypeCounter, 4},   {"counter64", TypeCounter64, 8}, {"gauge", TypeGauge, 4},
            {"integer", TypeInteger, 4},   {"int", TypeInteger, 4},         {"integer64", TypeInteger64, 8},
            {"int64", TypeInteger64, 8},   {"date", TypeDate, DateSize},
        };
        // Plain types also set maxSize to their byte width, for example 8 for counter64.
        for (const auto& p : plain)
            if (wordIs(tok_, p.word)) {
                ra->a.type = p.type;
                ra->a.maxSize = p.size;
                return advance();
            }
        if (wordIs(tok_, "octetstring"))
            return sizedType(ra, TypeOctetString);
        if (wordIs(tok_, "displaystring") || wordIs(tok_, "string"))
            return sizedType(ra, TypeDisplayString);
        // An inline enumeration gets its type from the block (integer unless stated), and its
        // name, if any, is discarded.
        if (wordIs(tok_, "start")) {
            if (!advance() || !expectWord("enum"))
                return false;
            NamedEnum e;
            std::string ignored;
            if (!enumBody(&e, &ignored))
                return false;
            ra->a.type = e.type;
            // Enumerated attributes hold 32-bit values, hence a size of 4.
            ra->a.maxSize = 4;
            ra->a.enumeration = e.values;
            return true;
        }
        // Any other word or string is taken as an enumeration name, so a misspelt type is reported
        // later as an unknown type or enumeration.
        if (tok_.kind == Token::Word || tok_.kind == Token::String) {
            // A named enumeration, resolved at the end of the group.
            ra->enumName = tok_.text;
            ra->enumLine = tok_.line;
            return advance();
        }
        return fail(tok_.line, "unknown type " + describe(tok_));
    }

    // A literal value, or in a row also nothing (omitted).
    bool rawValue(RawValue* v, bool inRow)
    {
        // The value's line is kept so that a later conversion error points to where it was
        // written.
        v->line = tok_.line;
        if (tok_.kind == Token::Number) {
            v->kind = RawValue::Number;
            v->number = tok_.number;
            return advance();
        }
        if (tok_.kind == Token::String) {
            v->kind = RawValue::String;
            return stringValue(&v->text);
        }
        // The words are stored in lower case, so convert can compare them exactly.
        if (wordIs(tok_, "unsupported") || wordIs(tok_, "unknown")) {
            v->kind = RawValue::Word;
            v->text = lowered(tok_.text);
            return advance();
        }
        // An empty slot in a row, as in "{1, , 3}" or "{1, }", is Omitted; the ',' or '}' is left
        // for the row loop to read.
        if (inRow && tok_.kind == Token::Punct && (tok_.text == "," || tok_.text == "}")) {
            v->kind = RawValue::Omitted;
            return true;
        }
        return fail(tok_.line, "expected a value, found " + describe(tok_));
    }

    // Copies a named enumeration into the attribute and converts the written default. With no
    // value written, the default is an empty Value.
    bool resolveAttribute(RawAttribute* ra)
    {
        if (!ra->enumName.empty()) {
            auto it = enums_.find(lowered(ra->enumName));
            if (it == enums_.end())
                return fail(ra->enumLine, "unknown type or enumeration \"" + ra->enumName + "\"");
            // Every attribute that uses a named enumeration gets its own copy, so each use is
            // charged against the budget.
            if (!charge(ra->enumLine, enumerationBytes(it->second.values)))
                return false;
            ra->a.type = it->second.type;
            ra->a.maxSize = 4;
            ra->a.enumeration = it->second.values;
        }
        if (ra->value) {
            // The empty fallback is never used here, because values outside rows cannot be
            // Omitted.
            if (!convert(ra->a, *ra->value, Value(), &ra->a.value))
                return false;
        } else {
            ra->a.value = Value();
        }
        return true;
    }

    // Converts a written value for attribute `a`; an omitted one takes `fallback`.
    bool convert(const Attribute& a, const RawValue& rv, const Value& fallback, Value* out)
    {
        // Suffix for every error below, naming the attribute by id and name.
        const std::string where = " for attribute " + std::to_string(a.id) + " \"" + a.name + "\"";
        switch (rv.kind) {
        // An omitted row value takes the template attribute's default.
        case RawValue::Omitted:
            *out = fallback;
            return true;
        // The written states carry no number or text.
        case RawValue::Word:
            out->state = rv.text == "unknown" ? Value::Unknown : Value::Unsupported;
            out->number = 0;
            out->text.clear();
            return true;
        case RawValue::Number: {
            if (!isIntegerType(a.type))
                return fail(rv.line, "integer value" + where + " of string type");
            int64_t n = rv.number;
            // For 32-bit integers, values written unsigned keep their bit pattern: 4294967295
            // becomes -1 before the range check.
            if (a.type == TypeInteger && n > INT32_MAX && n <= 0xFFFFFFFFll)
                n = static_cast<int32_t>(static_cast<uint32_t>(n));
            Value v = Value::integer(n);
            // valueFits decides both the range and, for enumerated attributes, membership; the
            // message depends on whether an enumeration exists.
            if (!valueFits(a, v))
                return fail(rv.line, (a.enumeration.empty() ? "integer out of range" : "value not in the enumeration") +
                                         where);
            *out = v;
            return true;
        }
        case RawValue::String: {
            // A string for an integer attribute must match an enumeration text, ignoring case, and
            // yields that entry's number.
            if (isIntegerType(a.type)) {
                for (const auto& e : a.enumeration)
                    if (strcasecmp(e.second.c_str(), rv.text.c_str()) == 0) {
                        *out = Value::integer(e.first);
                        return true;
                    }
                if (a.enumeration.empty())
                    return fail(rv.line, "string value" + where + " of integer type");
                return fail(rv.line, "\"" + rv.text + "\" is not in the enumeration" + where);
            }
            Value v = Value::string(rv.text);
            if (a.type == TypeDate) {
                if (v.text.size() > DateSize)
                    return fail(rv.line, "date longer than 28 bytes" + where);
                // Dates are padded with NUL bytes to exactly DateSize, so every stored date has
                // the same length.
                v.text.resize(DateSize, '\0');
            } else if (v.text.size() > a.maxSize) {
                return fail(rv.line, "string longer than its size " + std::to_string(a.maxSize) + where);
            }
            *out = v;
            return true;
        }
        }
        // Reached only if rv.kind holds none of the listed kinds.
        return false;
    }

    // Reads a table block: name, class, id and rows in braces, in any order. Only class is
    // required; the template and the id are settled in finish.
    bool table(int startLine)
    {
        RawTable t;
        t.line = startLine;
        t.order = order_++;
        bool haveClass = false;
        for (;;) {
            bool done;
            if (!atEnd("table", &done))
                return false;
            if (done)
                break;
            if (tok_.kind == Token::End)
                return fail(tok_.line, "missing 'end table'");
            Token key = tok_;
            if (wordIs(key, "name")) {
                if (!advance() || !expectPunct("=") || !stringValue(&t.name))
                    return false;
            } else if (wordIs(key, "class")) {
                if (!advance() || !expectPunct("=") || !stringValue(&t.className))
                    return false;
                haveClass = true;
            } else if (wordIs(key, "id")) {
                t.idLine = key.line;
                if (!advance() || !expectPunct("=") || !idValue(&t.id))
                    return false;
                t.hasId = true;
            } else if (key.kind == Token::Punct && key.text == "{") {
                if (!advance())
                    return false;
                std::vector<RawValue> row;
                // "{}" gives a row with no values, and every attribute then takes its default.
                if (!(tok_.kind == Token::Punct && tok_.text == "}")) {
                    for (;;) {
                        RawValue v;
                        if (!rawValue(&v, true))
                            return false;
                        row.push_back(v);
                        if (tok_.kind == Token::Punct && tok_.text == ",") {
                            if (!advance())
                                return false;
                            continue;
                        }
                        if (tok_.kind == Token::Punct && tok_.text == "}")
                            break;
                        return fail(tok_.line, "expected ',' or '}' in row, found " + describe(tok_));
                    }
                }
                // Consumes the closing '}' of the row.
                if (!advance())
                    return false;
                t.rows.push_back(std::move(row));
                // The row's line is the line of its '{'.
                t.rowLines.push_back(key.line);
            } else {
                return fail(key.line, "unknown keyword " + describe(key) + " in table");
            }
        }
        if (!haveClass)
            return fail(t.line, "table without a class");
        tables_.push_back(std::move(t));
        return true;
    }

    // Builds the installed groups: groups with an id, and one group per table
    // from the template group of the table's class (the last one declared
    // before the table, else the first declared after it).
    bool finish(Component* c)
    {
        // Filled first with plain groups, then with table groups, so a clash between them is
        // reported at the table's line.
        std::map<uint32_t, int> ids; // group id -> line that introduced it
        std::vector<Group> installed;
        // Marks template groups whose own id a table takes over, so they are not installed a
        // second time as plain groups.
        std::vector<bool> replaced(groups_.size(), false);
        std::vector<Group> fromTables;
        std::vector<int> tableLines;
        for (const RawTable& t : tables_) {
            const RawGroup* tmpl = nullptr;
            size_t tmplIndex = 0;
            // Keeps the last match before the table, because later matches overwrite tmpl while
            // order is still smaller.
            for (size_t i = 0; i < groups_.size(); ++i)
                if (groups_[i].g.className == t.className && groups_[i].order < t.order) {
                    tmpl = &groups_[i];
                    tmplIndex = i;
                }
            // With no earlier group of the class, the first one after the table is used.
            if (tmpl == nullptr)
                for (size_t i = 0; i < groups_.size(); ++i)
                    if (groups_[i].g.className == t.className) {
                        tmpl = &groups_[i];
                        tmplIndex = i;
                        break;
                    }
            if (tmpl == nullptr)
                return fail(t.line, "table of class \"" + t.className + "\" has no template group");
            // The whole table group is charged before it is built: its attributes plus every row
            // at full string size.
            if (!charge(t.line, attributeBytes(tmpl->g) + t.rows.size() * rowBytes(tmpl->g)))
                return false;
            Group g = tmpl->g;
            // The id comes from the table, else from the template. A class "X" group with id 5
            // followed by a table of class "X" without an id yields a single group 5 holding the
            // table's rows.
            if (t.hasId) {
                g.id = t.id;
            } else if (tmpl->hasId) {
                g.id = tmpl->g.id; // the table gives the rows of the group itself
            } else {
                return fail(t.line, "table without an id");
            }
            // This also holds when the table gives the template's id explicitly.
            if (tmpl->hasId && g.id == tmpl->g.id)
                replaced[tmplIndex] = true;
            if (!t.name.empty())
                g.name = t.name;
            g.rows.clear();
            g.rowIndex.clear();
            // A group without keys has a single row, so its table must give exactly one.
            if (g.keys.empty() && t.rows.size() != 1)
                return fail(t.line, "table of a group without keys must have exactly one row");
            for (size_t r = 0; r < t.rows.size(); ++r) {
                const auto& raw = t.rows[r];
                // Rows may be shorter than the attribute list, in which case the missing trailing
                // values take defaults, but never longer.
                if (raw.size() > g.attributes.size())
                    return fail(t.rowLines[r], "row has " + std::to_string(raw.size()) + " values, the group has " +
                                                    std::to_string(g.attributes.size()) + " attributes");
                Row row;
                for (size_t i = 0; i < g.attributes.size(); ++i) {
                    Value v;
                    RawValue omitted;
                    // Values line up with the attributes in id order; past the end of the row, an
                    // Omitted value takes the default.
                    if (!convert(g.attributes[i], i < raw.size() ? raw[i] : omitted, g.attributes[i].value, &v))
                        return false;
                    row.push_back(v);
                }
                // rowIndex maps each row's key values to its position; a failed insert means two
                // rows share the same keys.
                if (!g.keys.empty() && !g.rowIndex.emplace(keyIndexOf(g, row), g.rows.size()).second)
                    return fail(t.rowLines[r], "row has the same key values as an earlier row");
                g.rows.push_back(std::move(row));
            }
            fromTables.push_back(std::move(g));
            // Errors about the table's id point at its id line when it has one.
            tableLines.push_back(t.hasId ? t.idLine : t.line);
        }
        for (size_t i = 0; i < groups_.size(); ++i) {
            const RawGroup& rg = groups_[i];
            // Groups without an id are only templates; replaced groups live on as their table.
            if (!rg.hasId || replaced[i])
                continue;
            if (!charge(rg.line, attributeBytes(rg.g) + rowBytes(rg.g)))
                return false;
            Group g = rg.g;
            Row row;
            bool keysSet = true;
            for (const Attribute& a : g.attributes)
                row.push_back(a.value);
            // A keyed group gets a row from its defaults only when every key has a Set value;
            // otherwise it is installed with no rows.
            for (size_t k : g.keyPositions())
                if (row[k].state != Value::Set)
                    keysSet = false;
            // A keyed group outside a table is a table of one row, when its
            // keys have values.
            if (g.keys.empty() || keysSet)
                g.rows.push_back(std::move(row));
            // Rebuilds the key index for the row just added, or for none.
            g.reindex();
            if (!ids.emplace(g.id, rg.idLine).second)
                return fail(rg.idLine, "group id " + std::to_string(g.id) + " used twice");
            installed.push_back(std::move(g));
        }
        for (size_t i = 0; i < fromTables.size(); ++i) {
            if (!ids.emplace(fromTables[i].id, tableLines[i]).second)
                return fail(tableLines[i], "group id " + std::to_string(fromTables[i].id) + " used twice");
            installed.push_back(std::move(fromTables[i]));
        }
        // Installed groups are ordered by id, whatever their order in the text.
        std::sort(installed.begin(), installed.end(), [](const Group& x, const Group& y) { return x.id < y.id; });
        c->groups = std::move(installed);
        return true;
    }

    Lexer lex_;
    Token tok_;
    Failure* f_ = nullptr;
    // Shared counter giving groups and tables their order in the text.
    size_t order_ = 0;
    std::vector<RawGroup> groups_;
    std::vector<RawTable> tables_;
    // Named enumerations keyed by lower-cased name.
    std::map<std::string, NamedEnum> enums_;
    // Bytes charged so far; charge keeps it within MaxComponentBytes.
    uint64_t spent_ = 0;
};

// ---- Writer -----------------------------------------------------------------

std::string quoted(const std::string& s)
{
    // Quotes a string so that the lexer reads it back unchanged: backslash, quote, newline and tab
    // get their escapes, and other bytes below 0x20 or from 0x7f up become \x with two hex digits.
    std::string out = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20 || ch >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", ch);
                out += buf;
            } else {
                out.push_back(static_cast<char>(ch));
            }
        }
    }
    return out + "\"";
}

// A value as MIF text: the states and integers as words, the rest quoted.
std::string literal(const Attribute& a, const Value& v)
{
    // States such as unknown, and integer values, are written through valueText without quotes;
    // set string and date values are quoted.
    if (v.state != Value::Set || isIntegerType(a.type))
        return valueText(a, v);
    return quoted(valueText(a, v));
}

std::string typeText(const Attribute& a)
{
    // An enumeration is written inline as a "start enum" block, so the written text needs no named
    // enumerations.
    if (!a.enumeration.empty()) {
        std::string s = "start enum\n";
        // Integer is the enumeration default, so only counter and gauge need a type line.
        if (a.type == TypeCounter)
            s += "            type = counter\n";
        else if (a.type == TypeGauge)
            s += "            type = gauge\n";
        for (const auto& e : a.enumeration)
            s += "            " + std::to_string(e.first) + " = " + quoted(e.second) + "\n";
        return s + "        end enum";
    }
    switch (a.type) {
    case TypeCounter: return "counter";
    case TypeCounter64: return "counter64";
    case TypeGauge: return "gauge";
    case TypeInteger: return "integer";
    case TypeInteger64: return "integer64";
    case TypeOctetString: return "octetstring(" + std::to_string(a.maxSize) + ")";
    case TypeDisplayString: return "displaystring(" + std::to_string(a.maxSize) + ")";
    case TypeDate: return "date";
    }
    // Reached only for a type code outside the listed ones.
    return "integer";
}

const char* accessText(uint32_t access)
{
    // Any code other than 2 or 3 is written as read-only, matching the parser's codes.
    return access == 2 ? "read-write" : access == 3 ? "write-only" : "read-only";
}

// Writes one group block with all its attributes. As a template it leaves out the id, so on
// reading back it is not installed by itself and only supplies attributes and defaults for the
// table after it.
void writeGroup(std::string* out, const Group& g, bool asTemplate)
{
    *out += "    start group\n";
    *out += "        name = " + quoted(g.name) + "\n";
    *out += "        class = " + quoted(g.className) + "\n";
    // The id is what makes the parser install the group on its own.
    if (!asTemplate)
        *out += "        id = " + std::to_string(g.id) + "\n";
    if (!g.description.empty())
        *out += "        description = " + quoted(g.description) + "\n";
    if (!g.keys.empty()) {
        *out += "        key = ";
        for (size_t i = 0; i < g.keys.size(); ++i)
            *out += (i ? ", " : "") + std::to_string(g.keys[i]);
        *out += "\n";
    }
    for (size_t i = 0; i < g.attributes.size(); ++i) {
        const Attribute& a = g.attributes[i];
        *out += "        start attribute\n";
        *out += "            name = " + quoted(a.name) + "\n";
        *out += "            id = " + std::to_string(a.id) + "\n";
        if (!a.description.empty())
            *out += "            description = " + quoted(a.description) + "\n";
        *out += "            type = " + typeText(a) + "\n";
        *out += std::string("            access = ") + accessText(a.access) + "\n";
        *out += std::string("            storage = ") + (a.specific ? "specific" : "common") + "\n";
        // A group without keys holds its current value here; a table's
        // template keeps the default for omitted values.
        const Value& v = (!asTemplate && !g.rows.empty()) ? g.rows[0][i] : a.value;
        *out += "            value = " + literal(a, v) + "\n";
        *out += "        end attribute\n";
    }
    *out += "    end group\n";
}

} // namespace

// Parses text as one component. On failure, error (if given) gets "fileName:line: reason" and out
// is left as it was.
bool parseMif(const std::string& text, const std::string& fileName, Component* out, std::string* error)
{
    Failure f{0, ""};
    Parser p(text);
    Component c;
    // The Parser fills a local Component, so out changes only once parsing has fully succeeded.
    if (!p.run(&c, &f)) {
        if (error != nullptr)
            *error = fileName + ":" + std::to_string(f.line) + ": " + f.reason;
        return false;
    }
    *out = std::move(c);
    return true;
}

// Measures an installed component the same way finish charges its groups: attributes plus every
// row at full string size.
uint64_t componentBytes(const Component& c)
{
    uint64_t n = 0;
    for (const Group& g : c.groups)
        n += attributeBytes(g) + g.rows.size() * rowBytes(g);
    return n;
}

// Writes a component as MIF text. Groups without keys are written with their id and current
// values; keyed groups are written as an id-less template followed by a table with the group's id
// and all its rows.
std::string writeMif(const Component& c)
{
    std::string out;
    if (!c.language.empty())
        out += "language = " + quoted(c.language) + "\n";
    out += "start component\n";
    out += "    name = " + quoted(c.name) + "\n";
    if (!c.description.empty())
        out += "    description = " + quoted(c.description) + "\n";
    for (const Group& g : c.groups) {
        // For a keyless group, the values of its first row are written as the attribute values.
        if (g.keys.empty()) {
            writeGroup(&out, g, false);
            continue;
        }
        // A table: its template (no id) right before it, so that the table
        // finds this template even when another table shares the class.
        writeGroup(&out, g, true);
        // The table carries the group's name and id, so a reparse gives the table group the same
        // name and id.
        out += "    start table\n";
        out += "        name = " + quoted(g.name) + "\n";
        out += "        class = " + quoted(g.className) + "\n";
        out += "        id = " + std::to_string(g.id) + "\n";
        // Every value of a row is written, in attribute order, so reading the text back needs no
        // defaults for it.
        for (const Row& row : g.rows) {
            out += "        {";
            for (size_t i = 0; i < row.size(); ++i)
                out += (i ? ", " : "") + literal(g.attributes[i], row[i]);
            out += "}\n";
        }
        out += "    end table\n";
    }
    out += "end component\n";
    return out;
}

} // namespace dmisp
