#pragma once

// How the named statements run, by kind. Arguments bind to the placeholders ?1, ?2, ... in
// the order given; Scan reads the columns into the fields in the order given.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "zuv/store/sqlite/conn.h"
#include "zuv/store/sqlite/queries/queries.h"

namespace zuv::store::sqlite::queries::run {

// Texts and blobs are bound without a copy: the arguments outlive the Stmt of every runner
// below, which clears its bindings when it goes away (a write of a binding binds 24 values, and
// copying its texts was a sixth of the writer's work for it).
inline void bindArg(Stmt& st, int i, const std::string& v) { st.BindBorrowed(i, v); }
inline void bindArg(Stmt& st, int i, const Bytes& v) { st.BindBorrowed(i, v); }
template <class T>
void bindArg(Stmt& st, int i, const T& v) {
  st.Bind(i, v);
}

template <class... Args>
void BindAll(Stmt& st, const Args&... args) {
  int i = 0;
  (bindArg(st, ++i, args), ...);
}

inline void Read(const Stmt& st, int col, std::string& v) { v = st.Text(col); }
inline void Read(const Stmt& st, int col, int64_t& v) { v = st.Int(col); }
inline void Read(const Stmt& st, int col, bool& v) { v = st.Bool(col); }
inline void Read(const Stmt& st, int col, Bytes& v) { v = st.Blob(col); }

template <class... Fields>
void Scan(const Stmt& st, Fields&... fields) {
  int i = 0;
  (Read(st, i++, fields), ...);
}

// :one: the first row scanned by scan(st, row), or ErrNoRows.
template <class Row, class ScanFn, class... Args>
base::Result<Row> One(Conn& db, const char* sql, ScanFn scan, const Args&... args) {
  auto st = db.Prepare(sql);
  if (!st) return base::Unexpected(st.error());
  BindAll(*st, args...);
  auto more = st->Step();
  if (!more) return base::Unexpected(more.error());
  if (!*more) return base::Unexpected(ErrNoRows);
  Row row;
  scan(*st, row);
  return row;
}

// :many, row by row: each row in order scanned by scan(st, row) into a fresh Row and handed
// to each(std::move(row)), so a caller keeps only what it makes of the rows.
template <class Row, class ScanFn, class EachFn, class... Args>
base::Error Each(Conn& db, const char* sql, ScanFn scan, EachFn each, const Args&... args) {
  auto st = db.Prepare(sql);
  if (!st) return st.error();
  BindAll(*st, args...);
  for (;;) {
    auto more = st->Step();
    if (!more) return more.error();
    if (!*more) return {};
    Row row;
    scan(*st, row);
    each(std::move(row));
  }
}

// :many: every row, in order.
template <class Row, class ScanFn, class... Args>
base::Result<std::vector<Row>> Many(Conn& db, const char* sql, ScanFn scan, const Args&... args) {
  std::vector<Row> rows;
  base::Error err = Each<Row>(
      db, sql, scan, [&rows](Row&& r) { rows.push_back(std::move(r)); }, args...);
  if (err) return base::Unexpected(err);
  return rows;
}

// :exec
template <class... Args>
base::Error Exec(Conn& db, const char* sql, const Args&... args) {
  auto st = db.Prepare(sql);
  if (!st) return st.error();
  BindAll(*st, args...);
  return st->Exec();
}

// :execrows
template <class... Args>
base::Result<int64_t> ExecRows(Conn& db, const char* sql, const Args&... args) {
  auto st = db.Prepare(sql);
  if (!st) return base::Unexpected(st.error());
  BindAll(*st, args...);
  if (base::Error err = st->Exec()) return base::Unexpected(err);
  return db.Changes();
}

// :execlastid
template <class... Args>
base::Result<int64_t> ExecLastID(Conn& db, const char* sql, const Args&... args) {
  auto st = db.Prepare(sql);
  if (!st) return base::Unexpected(st.error());
  BindAll(*st, args...);
  if (base::Error err = st->Exec()) return base::Unexpected(err);
  return db.LastInsertRowID();
}

}  // namespace zuv::store::sqlite::queries::run
