#pragma once
// Thin RAII helpers over the SQLite C API: prepared statements with parameter binding (the only
// way values enter SQL), one-statement execution and write transactions that roll back unless
// committed. Not thread-safe on their own: callers hold their own lock around a connection.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kolmir::sqlite {

class Error : public std::runtime_error {
  public:
    Error(sqlite3* db, const std::string& what);
};

class Statement {
  public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text);
    Statement& bind(int index, const std::optional<std::string>& text);  // nullopt → NULL
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);

    // True while a row is available.
    bool step();
    // Steps to the end.
    void run();

    std::int64_t integer(int col) const;
    double real(int col) const;
    // A text column; NULL reads as "".
    std::string text(int col) const;
    std::optional<std::string> nullable_text(int col) const;

  private:
    void check(int rc);
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL without parameters (schema, pragmas, transaction control).
void exec(sqlite3* db, const char* sql);

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() ran.
class WriteTransaction {
  public:
    explicit WriteTransaction(sqlite3* db);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit();

  private:
    sqlite3* db_;
    bool done_ = false;
};

}  // namespace kolmir::sqlite
