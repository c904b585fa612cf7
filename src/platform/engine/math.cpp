/*
 * Implements the quaternion, angle and stream output functions that are not inline in the header.
 * Euler and EulerAngles share one rotation order and have to be changed together.
 */
#include "platform/engine/math.h"

namespace kt {

// Assumes unit length. A quarter turn about z has z = w = 0.7071, so xy + wz is 1 and (1, 0, 0)
// becomes (0, 1, 0).
Vector3 Quaternion::operator*(Vector3 v) const {
  // v' = q v q^-1, expanded
  float x2 = x * 2, y2 = y * 2, z2 = z * 2;
  float xx = x * x2, yy = y * y2, zz = z * z2, xy = x * y2, xz = x * z2, yz = y * z2;
  float wx = w * x2, wy = w * y2, wz = w * z2;
  return {(1 - (yy + zz)) * v.x + (xy - wz) * v.y + (xz + wy) * v.z,
          (xy + wz) * v.x + (1 - (xx + zz)) * v.y + (yz - wx) * v.z,
          (xz - wy) * v.x + (yz + wx) * v.y + (1 - (xx + yy)) * v.z};
}

Quaternion Quaternion::AngleAxis(float degrees, Vector3 axis) {
  float m = axis.Magnitude();
  // An axis of almost no length has no direction, and dividing by it would spoil the result.
  if (m < 1e-9f) return identity();
  axis = axis / m;
  float half = degrees * mathf::kDeg2Rad * 0.5f;
  float s = std::sin(half);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(half)};
}

Quaternion Quaternion::Euler(Vector3 e) {
  // Applied in the order Z, X, Y: q = qy * qx * qz
  Quaternion qx = AngleAxis(e.x, {1, 0, 0});
  Quaternion qy = AngleAxis(e.y, {0, 1, 0});
  Quaternion qz = AngleAxis(e.z, {0, 0, 1});
  // The rightmost factor acts on a vector first.
  return qy * qx * qz;
}

namespace {
float Wrap360(float a) {
  // fmod keeps the sign of its input: -90 stays -90 here and becomes 270 on the next line.
  a = std::fmod(a, 360.0f);
  if (a < 0) a += 360.0f;
  if (a >= 359.9995f) a = 0;  // keep 360 from showing up through rounding
  return a;
}
}  // namespace

Vector3 Quaternion::EulerAngles() const {
  // Inverse of Euler() for the Y * X * Z order.
  float sinx = 2 * (w * x - y * z);
  // Rounding can push the value just past 1, where asin returns NaN.
  sinx = std::clamp(sinx, -1.0f, 1.0f);
  float ex, ey, ez;
  // With x near 90 or -90 degrees, y and z turn about the same line and cannot be told apart. z is
  // set to 0 and y takes the whole turn: Euler(90, 30, 10) reads back as (90, 20, 0).
  if (std::fabs(sinx) > 0.99999f) {
    ex = std::copysign(90.0f, sinx);
    ey = std::atan2(2 * (x * z - w * y), 1 - 2 * (y * y + z * z)) * mathf::kRad2Deg;
    ey = -ey;
    ez = 0;
  } else {
    ex = std::asin(sinx) * mathf::kRad2Deg;
    ey = std::atan2(2 * (x * z + w * y), 1 - 2 * (x * x + y * y)) * mathf::kRad2Deg;
    ez = std::atan2(2 * (x * y + w * z), 1 - 2 * (x * x + z * z)) * mathf::kRad2Deg;
  }
  return {Wrap360(ex), Wrap360(ey), Wrap360(ez)};
}

float Quaternion::Angle(const Quaternion& a, const Quaternion& b) {
  // q and -q are the same rotation, so the sign of the dot product is dropped.
  float d = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
  d = std::min(d, 1.0f);
  return d > 0.999999f ? 0.0f : std::acos(d) * 2 * mathf::kRad2Deg;
}

Quaternion Quaternion::Slerp(const Quaternion& a, const Quaternion& bq, float t) {
  t = mathf::Clamp01(t);
  Quaternion b = bq;
  float cosom = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // Negating one end keeps the rotation but takes the shorter way round.
  if (cosom < 0) {
    cosom = -cosom;
    b = {-b.x, -b.y, -b.z, -b.w};
  }
  float s0, s1;
  // For nearly equal rotations sinom approaches 0, so plain linear weights replace the division.
  if (1 - cosom > 1e-6f) {
    float om = std::acos(cosom), sinom = std::sin(om);
    s0 = std::sin((1 - t) * om) / sinom;
    s1 = std::sin(t * om) / sinom;
  } else {
    s0 = 1 - t;
    s1 = t;
  }
  Quaternion r{s0 * a.x + s1 * b.x, s0 * a.y + s1 * b.y, s0 * a.z + s1 * b.z, s0 * a.w + s1 * b.w};
  // Linear weights shorten the result slightly, so it is scaled back to unit length.
  float n = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
  return {r.x / n, r.y / n, r.z / n, r.w / n};
}

namespace mathf {
float DeltaAngle(float current, float target) {
  // From 350 to 10 the difference is -340, which becomes 20 below. Exactly -180 turns into 180, so
  // a half turn has one answer.
  float d = std::fmod(target - current, 360.0f);
  if (d > 180.0f) d -= 360.0f;
  if (d <= -180.0f) d += 360.0f;
  return d;
}
}  // namespace mathf

std::ostream& operator<<(std::ostream& os, const Vector2& v) { return os << "(" << v.x << ", " << v.y << ")"; }
std::ostream& operator<<(std::ostream& os, const Vector3& v) {
  return os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}
std::ostream& operator<<(std::ostream& os, const Color& c) {
  return os << "RGBA(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

}  // namespace kt
