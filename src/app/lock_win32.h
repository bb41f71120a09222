// A lock for state that several threads touch (Win32 only). Locks are made
// before any thread but the main one exists and are never destroyed.
#pragma once

#include <windows.h>

struct Lock {
  CRITICAL_SECTION section;
  Lock() { InitializeCriticalSection(&section); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Holds a lock for the rest of its scope.
class Locked {
 public:
  explicit Locked(Lock& lock) : lock_(lock) { EnterCriticalSection(&lock_.section); }
  ~Locked() { LeaveCriticalSection(&lock_.section); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Lock& lock_;
};
