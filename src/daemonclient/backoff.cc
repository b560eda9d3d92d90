#include "daemonclient/backoff.h"

#include <mutex>
#include <random>

namespace truvel::daemonclient {
namespace {

// One generator for every loop: the draws need no independence per loop.
int64_t uniform(int64_t hi) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return std::uniform_int_distribution<int64_t>(0, hi)(gen);
}

}  // namespace

Duration Backoff::Next() {
  using namespace std::chrono_literals;
  Duration base = Min > Duration::zero() ? Min : Duration(1s);
  Duration ceiling = Max < base ? Duration(30s) : Max;
  int shift = attempt < 16 ? attempt : 16;
  int64_t b = base.count();
  Duration delay = ceiling;
  // Shifting must not overflow: the step stands only when it fits.
  if (b <= (INT64_MAX >> shift)) {
    Duration d(b << shift);
    if (d > Duration::zero() && d <= ceiling) delay = d;
  }
  attempt++;
  int64_t half = delay.count() / 2;
  return Duration(half + uniform(half));
}

}  // namespace truvel::daemonclient
