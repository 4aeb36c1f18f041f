// A subscriber that keeps events in memory, for tests and for the time before
// a process installs a real subscriber.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zelk_log/log.hpp"

namespace zelk_log {

struct Record {
  std::string target;
  Level level;
  std::string message;
  std::vector<Field> fields;
};

class MemorySink : public Subscriber {
 public:
  void on_event(const Event& event) override;
  std::vector<Record> take();

  // The process's memory sink, installed as the subscriber on first call when
  // no other subscriber is set.
  static MemorySink& install();

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace zelk_log
