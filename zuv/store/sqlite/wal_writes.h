#pragma once

// A VFS over the process's default one that hands a commit's appends to the write-ahead log
// to the file in one write. SQLite writes each frame as two writes (its 24-byte header, then
// the page), so a commit that dirties five pages made ten system calls; here the frames of
// a transaction are gathered in memory and written together when the frame that commits
// arrives, before SQLite publishes the commit to other connections, so readers never see a
// frame that is not in the file. A write that fails there fails the commit, as it would
// have. Every other operation on the log (a read, a sync, a size, a truncation, a close)
// first writes what is gathered. The database file, its shared memory and every other file
// go straight through.

namespace zuv::store::sqlite {

// The VFS's name, registered at the first call; connections opened with it behave as with
// the default VFS (the one registered as default at the time each file is opened).
const char* WalWritesVFS();

}  // namespace zuv::store::sqlite
