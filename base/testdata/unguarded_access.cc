// Must not compile under -Werror=thread-safety: the build's check that the lock annotations
// are enforced (see base/CMakeLists.txt).
#include "base/sync.h"

class Counter {
 public:
  void Bump() { ++n_; }  // without the lock

 private:
  base::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.Bump();
}
