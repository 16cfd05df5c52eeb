/*
 * Reads a CREATE TABLE or CREATE INDEX statement into a TableDefinition or IndexDefinition,
 * accepting a plain subset of SQL and naming the first thing outside it in found. The Parser pulls
 * tokens one at a time from the Tokenizer, decides by the current token alone and stops at the
 * first refusal; nothing backtracks. A false return therefore comes with a phrase in found, while
 * the definition may be half filled. column_affinity works on its own from a declared type, and
 * printable_schema_name makes names fit for messages, the parser's among them.
 */
#include "document/db/schema_statement.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

// --- Tokens, as SQLite's tokenizer cuts them ---------------------------------

enum class TokenKind {
    kWord,      // a bare word: a keyword or a name
    kQuotedId,  // "name", [name] or `name`
    kString,    // 'text'
    kBlob,      // x'hex'
    kNumber,
    kPunct,    // ( ) , ; . + -
    kOther,    // any other operator or variable
    kIllegal,  // an unterminated quote, a number run into a word, a stray byte
    kEnd,
};

// Keyword tests and names go by text; default values, numbers and error messages take raw, which
// keeps the quotes and the x of a blob.
struct Token {
    TokenKind kind = TokenKind::kEnd;
    std::string text;  // the name or string without quotes; else as written
    std::string raw;   // as written
};

// SQLite's white space: no vertical tab.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Bytes of a bare word: letters, digits, "_", "$" and every byte of a
// multi-byte character.
bool is_id_char(unsigned char c) {
    // The parameter must be unsigned: as a signed char, bytes from 0x80 up would be negative and
    // fail the last test.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
           c == '$' || c >= 0x80;
}

bool is_id_start(unsigned char c) {
    // A digit starts a number and "$" falls through to kOther, though both may stand later in a
    // word, as in a$1.
    return is_id_char(c) && !is_digit(c) && c != '$';
}

// Cuts the text into tokens on demand, with at_ as the only state that changes. It keeps a
// reference, so the string must outlive the tokenizer and stay unchanged. Each call to Next that
// finds a token moves at_ forward, and at the end of the text it returns kEnd however often it is
// called.
class Tokenizer {
  public:
    explicit Tokenizer(const std::string& sql) : sql_(sql) {}

    Token Next() {
        SkipBlank();
        Token token;
        if (at_ >= sql_.size()) {
            return token;
        }
        const size_t start = at_;
        const unsigned char c = Byte(at_);
        // The order of the branches matters: x' is tested before words, and a point followed by a
        // digit is taken as a number before it can be punctuation. A "--" does not get here, since
        // SkipBlank has taken it as a comment.
        if (c == '\'' || c == '"' || c == '`') {
            ReadQuoted(static_cast<char>(c), token);
        } else if (c == '[') {
            const size_t end = sql_.find(']', at_ + 1);
            if (end == std::string::npos) {
                token.kind = TokenKind::kIllegal;
                at_ = sql_.size();
            } else {
                token.kind = TokenKind::kQuotedId;
                token.text = sql_.substr(at_ + 1, end - at_ - 1);
                at_ = end + 1;
            }
        } else if ((c == 'x' || c == 'X') && Byte(at_ + 1) == '\'') {
            // Step onto the quote for ReadQuoted. start still marks the x, so raw becomes the
            // whole x'0A' while text is 0A. An unterminated literal stays kIllegal.
            ++at_;
            ReadQuoted('\'', token);
            if (token.kind == TokenKind::kString) {
                token.kind = TokenKind::kBlob;
            }
        } else if (is_digit(c) || (c == '.' && is_digit(Byte(at_ + 1)))) {
            ReadNumber(token);
        } else if (is_id_start(c)) {
            while (at_ < sql_.size() && is_id_char(Byte(at_))) {
                ++at_;
            }
            token.kind = TokenKind::kWord;
            token.text = sql_.substr(start, at_ - start);
        } else if (c == '(' || c == ')' || c == ',' || c == ';' || c == '.' || c == '+' ||
                   c == '-') {
            token.kind = TokenKind::kPunct;
            token.text.assign(1, static_cast<char>(c));
            ++at_;
        } else {
            // Operators and variables: never part of a plain definition, so
            // one byte is enough to refuse them.
            token.kind = TokenKind::kOther;
            ++at_;
        }
        token.raw = sql_.substr(start, at_ - start);
        if (token.kind != TokenKind::kQuotedId && token.kind != TokenKind::kString &&
            token.kind != TokenKind::kBlob) {
            token.text = token.raw;
        }
        return token;
    }

  private:
    unsigned char Byte(size_t i) const {
        // Zero past the end lets the scans look one or two bytes ahead without bounds checks,
        // since it matches none of the characters they test for.
        return i < sql_.size() ? static_cast<unsigned char>(sql_[i]) : 0;
    }

    // White space and comments; an unclosed block comment runs to the end.
    void SkipBlank() {
        while (at_ < sql_.size()) {
            const unsigned char c = Byte(at_);
            if (is_space(c)) {
                ++at_;
            } else if (c == '-' && Byte(at_ + 1) == '-') {
                const size_t end = sql_.find('\n', at_);
                at_ = end == std::string::npos ? sql_.size() : end + 1;
            } else if (c == '/' && Byte(at_ + 1) == '*') {
                const size_t end = sql_.find("*/", at_ + 2);
                at_ = end == std::string::npos ? sql_.size() : end + 2;
            } else {
                break;
            }
        }
    }

    // A quoted token from the quote at `at_`; a doubled quote stands for one.
    void ReadQuoted(char quote, Token& token) {
        std::string text;
        size_t i = at_ + 1;
        for (; i < sql_.size(); ++i) {
            if (sql_[i] == quote) {
                // The pair is consumed as one character: 'it''s' gives it's, and '''' gives a
                // single quote.
                if (i + 1 < sql_.size() && sql_[i + 1] == quote) {
                    text += quote;
                    ++i;
                    continue;
                }
                break;
            }
            text += sql_[i];
        }
        if (i >= sql_.size()) {
            // Without a closing quote the rest of the statement becomes one illegal token, so the
            // parser cannot pick up words from inside it.
            token.kind = TokenKind::kIllegal;
            at_ = sql_.size();
            return;
        }
        at_ = i + 1;
        token.kind = quote == '\'' ? TokenKind::kString : TokenKind::kQuotedId;
        token.text = std::move(text);
    }

    // Decimal or hexadecimal, with fraction and exponent; letters run into
    // a number make it illegal, as in SQLite.
    void ReadNumber(Token& token) {
        token.kind = TokenKind::kNumber;
        // If no hex digit follows 0x, the other branch reads just the 0, and the x then makes the
        // token illegal in the last loop.
        if (Byte(at_) == '0' && (Byte(at_ + 1) == 'x' || Byte(at_ + 1) == 'X') &&
            std::isxdigit(Byte(at_ + 2)) != 0) {
            at_ += 2;
            while (std::isxdigit(Byte(at_)) != 0) {
                ++at_;
            }
        } else {
            while (is_digit(Byte(at_))) {
                ++at_;
            }
            if (Byte(at_) == '.') {
                ++at_;
                while (is_digit(Byte(at_))) {
                    ++at_;
                }
            }
            if ((Byte(at_) == 'e' || Byte(at_) == 'E') &&
                (is_digit(Byte(at_ + 1)) ||
                 ((Byte(at_ + 1) == '+' || Byte(at_ + 1) == '-') && is_digit(Byte(at_ + 2))))) {
                // Skips the e and the byte after it, which is a sign or the first exponent digit,
                // so 1e5 and 1e+5 both work. In 1e+ the test above fails and the e makes the token
                // illegal below.
                at_ += 2;
                while (is_digit(Byte(at_))) {
                    ++at_;
                }
            }
        }
        while (is_id_char(Byte(at_))) {
            token.kind = TokenKind::kIllegal;
            ++at_;
        }
    }

    const std::string& sql_;
    size_t at_ = 0;
};

// --- The plain grammar ------------------------------------------------------

constexpr const char* kCheck = "a CHECK constraint";
constexpr const char* kCollate = "a COLLATE clause";
constexpr const char* kForeignKey = "a foreign key";
constexpr const char* kComputedDefault = "a computed default";
constexpr const char* kGenerated = "a generated column";
constexpr const char* kOnConflict = "an ON CONFLICT clause";
constexpr const char* kTableOption = "a table option";
constexpr const char* kExpressionIndex = "an index on an expression";
constexpr const char* kPartialIndex = "a partial index";

// Recursive descent with one token of lookahead: token_ is the first token not yet consumed, and a
// parsing method starts on it and, on success, leaves it just past what it read. When such a
// method fails, Refuse or Unexpected has already filled found_, so callers pass the false straight
// up and must not go on parsing.
class Parser {
  public:
    // The first token is loaded here, since every test looks at token_. found_ is emptied first
    // and stays empty if parsing succeeds.
    Parser(const std::string& sql, std::string& found) : tokens_(sql), found_(found) {
        found_.clear();
        Advance();
    }

    bool ParseTable(TableDefinition& out) {
        if (!ExpectWord("CREATE")) {
            return false;
        }
        if (IsWord("TEMP") || IsWord("TEMPORARY")) {
            return Refuse("a temporary table");
        }
        if (IsWord("VIRTUAL")) {
            return Refuse("a virtual table");
        }
        if (!ExpectWord("TABLE") || !SkipIfNotExists() || !ReadObjectName(out.name) ||
            !ExpectPunct('(')) {
            return false;
        }
        for (;;) {
            // Only bare words count, so a column named "primary" in quotes is still read as a
            // column. From the first constraint on, the rest of the body goes to
            // ParseTableConstraints, which also takes the closing parenthesis; a column after a
            // constraint is thus an error.
            if (IsTableConstraintStart()) {
                return ParseTableConstraints(out) && ExpectEnd();
            }
            ColumnDefinition column;
            if (!ParseColumn(column)) {
                return false;
            }
            out.columns.push_back(std::move(column));
            if (IsPunct(')')) {
                Advance();
                return ExpectEnd();
            }
            if (!ExpectPunct(',')) {
                return false;
            }
        }
    }

    bool ParseIndex(IndexDefinition& out) {
        if (!ExpectWord("CREATE")) {
            return false;
        }
        if (IsWord("UNIQUE")) {
            out.unique = true;
            Advance();
        }
        if (!ExpectWord("INDEX") || !SkipIfNotExists() || !ReadObjectName(out.name) ||
            !ExpectWord("ON") || !ReadName(out.table)) {
            return false;
        }
        if (IsPunct('.')) {
            return Refuse("a schema name");
        }
        if (!ExpectPunct('(') || !ParseColumnList(out.columns, kExpressionIndex)) {
            return false;
        }
        if (IsWord("WHERE")) {
            return Refuse(kPartialIndex);
        }
        return ExpectEnd();
    }

  private:
    void Advance() { token_ = tokens_.Next(); }

    bool IsWord(const char* word) const {
        // Keywords match in any letter case, but only as bare words: "unique" in quotes is a name,
        // not a keyword.
        return token_.kind == TokenKind::kWord && strcasecmp(token_.text.c_str(), word) == 0;
    }

    bool IsAnyWord(std::initializer_list<const char*> words) const {
        for (const char* word : words) {
            if (IsWord(word)) {
                return true;
            }
        }
        return false;
    }

    bool IsPunct(char c) const {
        return token_.kind == TokenKind::kPunct && token_.text.size() == 1 && token_.text[0] == c;
    }

    bool IsName() const {
        return token_.kind == TokenKind::kWord || token_.kind == TokenKind::kQuotedId ||
               token_.kind == TokenKind::kString;
    }

    bool Refuse(const char* what) {
        found_ = what;
        return false;
    }

    // Tells a statement that ended too soon from one with a token in the wrong place. After an
    // open quote raw can be the whole rest of the statement, so it goes through
    // printable_schema_name, which escapes and shortens it.
    bool Unexpected() {
        if (token_.kind == TokenKind::kEnd) {
            found_ = "a statement cut short";
        } else {
            found_ = "an unexpected \"" + printable_schema_name(token_.raw) + "\"";
        }
        return false;
    }

    bool ExpectWord(const char* word) {
        if (!IsWord(word)) {
            return Unexpected();
        }
        Advance();
        return true;
    }

    bool ExpectPunct(char c) {
        if (!IsPunct(c)) {
            return Unexpected();
        }
        Advance();
        return true;
    }

    // The end of the text, or one ";" and then the end.
    bool ExpectEnd() {
        if (IsPunct(';')) {
            Advance();
        }
        if (token_.kind == TokenKind::kEnd) {
            return true;
        }
        // WITHOUT ROWID and STRICT follow the closing parenthesis of a table, so they turn up here
        // and not among the columns.
        if (IsAnyWord({"WITHOUT", "STRICT"})) {
            return Refuse(kTableOption);
        }
        return Unexpected();
    }

    bool SkipIfNotExists() {
        if (!IsWord("IF")) {
            return true;
        }
        Advance();
        return ExpectWord("NOT") && ExpectWord("EXISTS");
    }

    bool ReadName(std::string& out) {
        // Keywords pass too, as no list of reserved words is kept, and so does a string in single
        // quotes: a column may be called key or 'a b'. The quotes are already gone from text.
        if (!IsName()) {
            return Unexpected();
        }
        out = token_.text;
        Advance();
        return true;
    }

    // The name of the object a statement creates: never qualified by a
    // schema in a stored statement.
    bool ReadObjectName(std::string& out) {
        if (!ReadName(out)) {
            return false;
        }
        if (IsPunct('.')) {
            return Refuse("a schema name");
        }
        return true;
    }

    // The words that end a column's type: a constraint begins.
    bool IsConstraintWord() const {
        return IsAnyWord({"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK", "DEFAULT",
                          "COLLATE", "REFERENCES", "DEFERRABLE", "GENERATED", "AS"});
    }

    bool IsTableConstraintStart() const {
        return IsAnyWord({"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"});
    }

    // A signed number into `out`, as written.
    bool ReadSignedNumber(std::string& out) {
        if (IsPunct('+') || IsPunct('-')) {
            out += token_.text;
            Advance();
        }
        if (token_.kind != TokenKind::kNumber) {
            return Unexpected();
        }
        out += token_.raw;
        Advance();
        return true;
    }

    // Words, and an optional size in parentheses: into `type`, the words
    // joined by one space (the statements the format writes have no
    // comments inside their types).
    bool ReadType(std::string& type) {
        // IsConstraintWord sees bare words only, so a quoted name goes into the type even if it
        // spells a keyword. With no words at all, as in (a, b), type stays empty, which
        // column_affinity treats as BLOB.
        while ((token_.kind == TokenKind::kWord && !IsConstraintWord()) ||
               token_.kind == TokenKind::kQuotedId || token_.kind == TokenKind::kString) {
            if (!type.empty()) {
                type += ' ';
            }
            type += token_.text;
            Advance();
        }
        if (!IsPunct('(')) {
            return true;
        }
        Advance();
        type += '(';
        // DECIMAL( 10 , 2 ) comes out as DECIMAL(10,2). Two numbers at most are taken; a third
        // fails at the closing parenthesis.
        if (!ReadSignedNumber(type)) {
            return false;
        }
        if (IsPunct(',')) {
            Advance();
            type += ',';
            if (!ReadSignedNumber(type)) {
                return false;
            }
        }
        type += ')';
        return ExpectPunct(')');
    }

    bool RefuseOnConflict() {
        if (IsWord("ON")) {
            return Refuse(kOnConflict);
        }
        return true;
    }

    // The order is dropped, so a DESC key reads the same as an ASC one. The constant true lets the
    // call sit in a chain of tests beside steps that can fail.
    bool SkipSortOrder() {
        if (IsAnyWord({"ASC", "DESC"})) {
            Advance();
        }
        return true;
    }

    // Takes literals only. has_default is kept apart from the value, so DEFAULT NULL differs from
    // no default. default_value holds the literal as written, 'it''s' with its quotes, except that
    // - 5 closes up to -5. Anything else, such as (1+2) or CURRENT_TIMESTAMP, is refused as
    // computed.
    bool ParseDefault(ColumnDefinition& column) {
        column.has_default = true;
        std::string sign;
        if (IsPunct('+') || IsPunct('-')) {
            sign = token_.text;
            Advance();
            if (token_.kind != TokenKind::kNumber) {
                return Refuse(kComputedDefault);
            }
        }
        if (token_.kind == TokenKind::kNumber || token_.kind == TokenKind::kString ||
            token_.kind == TokenKind::kBlob || IsAnyWord({"NULL", "TRUE", "FALSE"})) {
            column.default_value = sign + token_.raw;
            Advance();
            return true;
        }
        return Refuse(kComputedDefault);
    }

    // Reads a name, a type, then constraints in any order and number, folding them into the fields
    // of column. The comma or closing parenthesis is left unread for ParseTable, which uses it to
    // tell whether more follows.
    bool ParseColumn(ColumnDefinition& column) {
        if (!ReadName(column.name) || !ReadType(column.type)) {
            return false;
        }
        // Each round takes at least one token or returns, and kEnd falls to Unexpected, so a
        // statement cut short cannot loop here.
        while (!IsPunct(',') && !IsPunct(')')) {
            if (IsWord("CONSTRAINT")) {
                Advance();
                // The name is dropped, but a constraint must follow it: the tests below look at
                // the next token at once, without going back to the loop condition.
                std::string ignored;
                if (!ReadName(ignored)) {
                    return false;
                }
            }
            if (IsWord("PRIMARY")) {
                Advance();
                if (!ExpectWord("KEY") || !SkipSortOrder() || !RefuseOnConflict()) {
                    return false;
                }
                if (IsWord("AUTOINCREMENT")) {
                    // Accepted but not recorded: the column is marked as a primary key either way.
                    Advance();
                }
                column.primary_key = true;
            } else if (IsWord("NOT")) {
                Advance();
                if (!IsWord("NULL")) {
                    // NOT DEFERRABLE belongs to a foreign key.
                    return IsWord("DEFERRABLE") ? Refuse(kForeignKey) : Unexpected();
                }
                Advance();
                if (!RefuseOnConflict()) {
                    return false;
                }
                column.not_null = true;
            } else if (IsWord("NULL")) {
                Advance();
                if (!RefuseOnConflict()) {
                    return false;
                }
            } else if (IsWord("UNIQUE")) {
                Advance();
                if (!RefuseOnConflict()) {
                    return false;
                }
                column.unique = true;
            } else if (IsWord("DEFAULT")) {
                Advance();
                if (!ParseDefault(column)) {
                    return false;
                }
            } else if (IsWord("CHECK")) {
                return Refuse(kCheck);
            } else if (IsWord("COLLATE")) {
                return Refuse(kCollate);
            } else if (IsAnyWord({"REFERENCES", "DEFERRABLE"})) {
                return Refuse(kForeignKey);
            } else if (IsAnyWord({"GENERATED", "AS"})) {
                return Refuse(kGenerated);
            } else {
                return Unexpected();
            }
        }
        return true;
    }

    // Plain names, each with an optional ASC or DESC, up to the closing
    // parenthesis; any other term is named `other`.
    bool ParseColumnList(std::vector<std::string>& out, const char* other) {
        for (;;) {
            if (token_.kind != TokenKind::kWord && token_.kind != TokenKind::kQuotedId) {
                return token_.kind == TokenKind::kEnd ? Unexpected() : Refuse(other);
            }
            out.push_back(token_.text);
            Advance();
            if (IsWord("COLLATE")) {
                return Refuse(kCollate);
            }
            SkipSortOrder();
            if (IsPunct(')')) {
                Advance();
                return true;
            }
            // What follows a name tells an expression apart: in lower(a) the name lower is read
            // first and the parenthesis after it leads to `other`, while in "a b" without quotes
            // the second word is simply unexpected. By then out already holds the first name, so
            // the list is of use only after a true return.
            if (!IsPunct(',')) {
                return token_.kind == TokenKind::kEnd || token_.kind == TokenKind::kWord
                           ? Unexpected()
                           : Refuse(other);
            }
            Advance();
        }
    }

    // Table constraints up to the table's closing parenthesis; the commas
    // between them may be left out, as SQLite allows.
    bool ParseTableConstraints(TableDefinition& out) {
        for (;;) {
            if (IsWord("CONSTRAINT")) {
                Advance();
                std::string ignored;
                if (!ReadName(ignored)) {
                    return false;
                }
            }
            std::vector<std::string> columns;
            if (IsWord("PRIMARY")) {
                Advance();
                if (!ExpectWord("KEY") || !ExpectPunct('(') ||
                    !ParseKeyColumns(columns, /*autoincrement=*/true) || !RefuseOnConflict()) {
                    return false;
                }
                out.primary_keys.push_back(std::move(columns));
            } else if (IsWord("UNIQUE")) {
                Advance();
                if (!ExpectPunct('(') || !ParseKeyColumns(columns, /*autoincrement=*/false) ||
                    !RefuseOnConflict()) {
                    return false;
                }
                out.unique_keys.push_back(std::move(columns));
            } else if (IsWord("CHECK")) {
                return Refuse(kCheck);
            } else if (IsWord("FOREIGN")) {
                return Refuse(kForeignKey);
            } else {
                return Unexpected();
            }
            if (IsPunct(')')) {
                Advance();
                return true;
            }
            // A comma commits to another constraint: one right before the closing parenthesis
            // sends the next round to Unexpected.
            if (IsPunct(',')) {
                Advance();
            }
        }
    }

    // The columns of a key: plain names; AUTOINCREMENT may close a primary
    // key's list.
    bool ParseKeyColumns(std::vector<std::string>& out, bool autoincrement) {
        for (;;) {
            if (token_.kind != TokenKind::kWord && token_.kind != TokenKind::kQuotedId) {
                return Refuse("a key on an expression");
            }
            out.push_back(token_.text);
            Advance();
            if (IsWord("COLLATE")) {
                return Refuse(kCollate);
            }
            SkipSortOrder();
            // Only the closing parenthesis may follow AUTOINCREMENT, so it can stand after the
            // last column alone. With the flag false the word reaches the comma test below and is
            // refused.
            if (autoincrement && IsWord("AUTOINCREMENT")) {
                Advance();
                return ExpectPunct(')');
            }
            if (IsPunct(')')) {
                Advance();
                return true;
            }
            if (!IsPunct(',')) {
                return token_.kind == TokenKind::kEnd ? Unexpected()
                                                      : Refuse("a key on an expression");
            }
            Advance();
        }
    }

    Tokenizer tokens_;
    Token token_;
    std::string& found_;
};

}  // namespace

bool parse_schema_table(const std::string& sql, TableDefinition& out, std::string& found) {
    // Reset first, since the parser appends to the lists and sets flags without clearing them; a
    // reused definition would keep its old columns. On failure out holds what was read up to that
    // point.
    out = TableDefinition();
    return Parser(sql, found).ParseTable(out);
}

bool parse_schema_index(const std::string& sql, IndexDefinition& out, std::string& found) {
    out = IndexDefinition();
    return Parser(sql, found).ParseIndex(out);
}

ColumnAffinity column_affinity(const std::string& declared_type) {
    // SQLite's rule: the first of INT, then CHAR, CLOB or TEXT, then BLOB,
    // then REAL, FLOA or DOUB found in the type (in that precedence, read
    // left to right); no type at all is BLOB; anything else NUMERIC.
    if (declared_type.empty()) {
        return ColumnAffinity::kBlob;
    }
    // Packs four letters the way h holds the last four bytes, so one comparison tests for a word
    // ending at the current character.
    auto code = [](char a, char b, char c, char d) {
        return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
               (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
    };
    ColumnAffinity affinity = ColumnAffinity::kNumeric;
    uint32_t h = 0;
    for (char raw : declared_type) {
        const unsigned char c = static_cast<unsigned char>(raw);
        // Only ASCII capitals are folded, whatever the locale, and the shift drops the oldest of
        // the four bytes. At the end of VARCHAR, h holds "char".
        h = (h << 8) + static_cast<uint32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        if (h == code('c', 'h', 'a', 'r') || h == code('c', 'l', 'o', 'b') ||
            h == code('t', 'e', 'x', 't')) {
            affinity = ColumnAffinity::kText;
        } else if (h == code('b', 'l', 'o', 'b') &&
                   (affinity == ColumnAffinity::kNumeric || affinity == ColumnAffinity::kReal)) {
            // A later BLOB replaces REAL but not TEXT; REAL, tested next, replaces only the
            // initial NUMERIC.
            affinity = ColumnAffinity::kBlob;
        } else if ((h == code('r', 'e', 'a', 'l') || h == code('f', 'l', 'o', 'a') ||
                    h == code('d', 'o', 'u', 'b')) &&
                   affinity == ColumnAffinity::kNumeric) {
            affinity = ColumnAffinity::kReal;
        } else if ((h & 0x00FFFFFFu) == code(0, 'i', 'n', 't')) {
            // INT beats everything found before it, so the scan can stop. The mask drops the
            // fourth byte, so the letters match anywhere: FLOATING POINT is INTEGER because of the
            // end of POINT.
            return ColumnAffinity::kInteger;
        }
    }
    return affinity;
}

// Makes a name fit to stand between double quotes in a one-line message: control characters,
// quotes and backslashes are escaped, and bytes from 0x80 up pass unchanged. The limit counts
// input bytes, so 64 escapes of four characters and the dots give at most 259 bytes.
std::string printable_schema_name(const std::string& name) {
    constexpr size_t kMaxShown = 64;
    std::string out;
    for (size_t i = 0; i < name.size() && i < kMaxShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (name.size() > kMaxShown) {
        out += "...";
    }
    return out;
}
