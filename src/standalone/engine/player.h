#pragma once

// The order alert sound. Callers never wait on it and a failure to play never affects an action.

namespace velmora::standalone {

class Player {
 public:
  virtual ~Player() = default;
  virtual void play() = 0;
};

}  // namespace velmora::standalone
