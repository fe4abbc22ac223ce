// One mutex per key, made when a first holder asks for it and dropped when its last
// holder or waiter lets go: for work that must run one at a time per file or directory
// while work on other keys goes on. A table lives for the whole process (a detached thread
// may still hold a turn while the process runs its exit-time destructors), so declare it
// as a never-destroyed static.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "kov/base/mutex.hpp"

namespace kov {

template <class Key>
class KeyedMutexes {
  struct Entry {
    Mutex mu;
    // Holders and waiters; guarded by the table's mu_, which the analysis cannot name
    // from here (only Turn touches it).
    size_t users = 0;
  };

 public:
  // Holds the key's mutex from construction (waiting for it) to destruction. The
  // analysis does not follow a turn: the key's mutex is found at run time, and Clang
  // checks no constructor or destructor, which is where a turn takes and frees it.
  class Turn {
   public:
    Turn(KeyedMutexes& table, Key key) : table_(table), key_(std::move(key)) {
      {
        MutexLock lock(table_.mu_);
        auto& slot = table_.entries_[key_];
        if (!slot) slot = std::make_unique<Entry>();
        ++slot->users;
        entry_ = slot.get();
      }
      entry_->mu.lock();
    }
    ~Turn() {
      entry_->mu.unlock();
      std::unique_ptr<Entry> unused;  // destroyed after the table's lock
      MutexLock lock(table_.mu_);
      if (--entry_->users == 0) {
        auto it = table_.entries_.find(key_);
        unused = std::move(it->second);
        table_.entries_.erase(it);
      }
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    KeyedMutexes& table_;
    Key key_;
    Entry* entry_ = nullptr;
  };

 private:
  Mutex mu_;
  std::map<Key, std::unique_ptr<Entry>> entries_ KOV_GUARDED_BY(mu_);
};

}  // namespace kov
