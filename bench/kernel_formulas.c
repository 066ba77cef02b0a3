/* The benchmark models written by hand, as a careful C programmer would:
 * straight loops over point columns, derivatives worked out on paper, every
 * result in zuv's layout (outputs first, points last). Compiled at benchmark
 * time with -O3 -march=native -ffp-contract=off. Inputs `in` hold one column
 * of n points per symbol. */
#include <math.h>
#include <stddef.h>

/* Robertson's stiff chemistry: three species, rates k1, k2, k3. */
#define K1 0.04
#define K2 3.0e7
#define K3 1.0e4

void robertson_value(const double *in, double *v, long n) {
  const double *y1 = in, *y2 = in + n, *y3 = in + 2 * n;
  for (long p = 0; p < n; ++p) {
    double const a = K1 * y1[p], b = K3 * y2[p] * y3[p], c = K2 * y2[p] * y2[p];
    v[p] = -a + b;
    v[n + p] = a - b - c;
    v[2 * n + p] = c;
  }
}

void robertson_jacobian(const double *in, double *v, double *j, long n) {
  const double *y2 = in + n, *y3 = in + 2 * n;
  robertson_value(in, v, n);
  for (long p = 0; p < n; ++p) {
    double const s = K3 * y3[p], t = K3 * y2[p], u = 2.0 * K2 * y2[p];
    j[0 * n + p] = -K1;
    j[1 * n + p] = s;
    j[2 * n + p] = t;
    j[3 * n + p] = K1;
    j[4 * n + p] = -s - u;
    j[5 * n + p] = -t;
    j[6 * n + p] = 0.0;
    j[7 * n + p] = u;
    j[8 * n + p] = 0.0;
  }
}

/* The weighted sum f1 + 2 f2 + 3 f3 = k1 y1 - k3 y2 y3 + k2 y2^2. */
void robertson_hessian(const double *in, double *v, double *g, double *h, long n) {
  const double *y1 = in, *y2 = in + n, *y3 = in + 2 * n;
  for (long p = 0; p < n; ++p) {
    double const a = K1 * y1[p], b = K3 * y2[p] * y3[p], c = K2 * y2[p] * y2[p];
    v[p] = (-a + b) + 2.0 * (a - b - c) + 3.0 * c;
    g[p] = K1;
    g[n + p] = -K3 * y3[p] + 2.0 * K2 * y2[p];
    g[2 * n + p] = -K3 * y2[p];
    h[0 * n + p] = 0.0;
    h[1 * n + p] = 0.0;
    h[2 * n + p] = 0.0;
    h[3 * n + p] = 0.0;
    h[4 * n + p] = 2.0 * K2;
    h[5 * n + p] = -K3;
    h[6 * n + p] = 0.0;
    h[7 * n + p] = -K3;
    h[8 * n + p] = 0.0;
  }
}

/* Extended Rosenbrock over ROSEN_N symbols (100 unless compiled with
 * -DROSEN_N=...): sum over pairs (a, b) = (x[2i], x[2i+1]) of
 * 100 (b - a^2)^2 + (1 - a)^2. */
#ifndef ROSEN_N
#define ROSEN_N 100
#endif

void rosenbrock_value(const double *in, double *v, long n) {
  for (long p = 0; p < n; ++p) v[p] = 0.0;
  for (int i = 0; i < ROSEN_N; i += 2) {
    const double *a = in + i * n, *b = in + (i + 1) * n;
    for (long p = 0; p < n; ++p) {
      double const t = b[p] - a[p] * a[p], s = 1.0 - a[p];
      v[p] += 100.0 * t * t + s * s;
    }
  }
}

void rosenbrock_jacobian(const double *in, double *v, double *j, long n) {
  rosenbrock_value(in, v, n);
  for (int i = 0; i < ROSEN_N; i += 2) {
    const double *a = in + i * n, *b = in + (i + 1) * n;
    double *ja = j + i * n, *jb = j + (i + 1) * n;
    for (long p = 0; p < n; ++p) {
      double const t = b[p] - a[p] * a[p];
      ja[p] = -400.0 * a[p] * t - 2.0 * (1.0 - a[p]);
      jb[p] = 200.0 * t;
    }
  }
}

void rosenbrock_hessian(const double *in, double *v, double *g, double *h, long n) {
  rosenbrock_jacobian(in, v, g, n);
  for (long e = 0; e < (long)ROSEN_N * ROSEN_N * n; ++e) h[e] = 0.0;
  for (int i = 0; i < ROSEN_N; i += 2) {
    const double *a = in + i * n, *b = in + (i + 1) * n;
    double *haa = h + ((long)i * ROSEN_N + i) * n, *hab = h + ((long)i * ROSEN_N + i + 1) * n;
    double *hba = h + ((long)(i + 1) * ROSEN_N + i) * n, *hbb = h + ((long)(i + 1) * ROSEN_N + i + 1) * n;
    for (long p = 0; p < n; ++p) {
      haa[p] = 1200.0 * a[p] * a[p] - 400.0 * b[p] + 2.0;
      hab[p] = hba[p] = -400.0 * a[p];
      hbb[p] = 200.0;
    }
  }
}

/* Transcendental-heavy: outputs sin(x) cos(y) + log(1 + x^2),
 * exp(-z^2 / 2) + atan(y z), tanh(x z); the Hessian is of their sum. */
void transcendental_value(const double *in, double *v, long n) {
  const double *x = in, *y = in + n, *z = in + 2 * n;
  for (long p = 0; p < n; ++p) {
    v[p] = sin(x[p]) * cos(y[p]) + log(1.0 + x[p] * x[p]);
    v[n + p] = exp(-(z[p] * z[p]) * 0.5) + atan(y[p] * z[p]);
    v[2 * n + p] = tanh(x[p] * z[p]);
  }
}

void transcendental_jacobian(const double *in, double *v, double *j, long n) {
  const double *x = in, *y = in + n, *z = in + 2 * n;
  for (long p = 0; p < n; ++p) {
    double const sx = sin(x[p]), cx = cos(x[p]), sy = sin(y[p]), cy = cos(y[p]);
    double const r = 1.0 + x[p] * x[p], e = exp(-(z[p] * z[p]) * 0.5);
    double const u = y[p] * z[p], s = 1.0 / (1.0 + u * u);
    double const t = tanh(x[p] * z[p]), q = 1.0 - t * t;
    v[p] = sx * cy + log(r);
    v[n + p] = e + atan(u);
    v[2 * n + p] = t;
    j[0 * n + p] = cx * cy + 2.0 * x[p] / r;
    j[1 * n + p] = -sx * sy;
    j[2 * n + p] = 0.0;
    j[3 * n + p] = 0.0;
    j[4 * n + p] = z[p] * s;
    j[5 * n + p] = -z[p] * e + y[p] * s;
    j[6 * n + p] = z[p] * q;
    j[7 * n + p] = 0.0;
    j[8 * n + p] = x[p] * q;
  }
}

void transcendental_hessian(const double *in, double *v, double *g, double *h, long n) {
  const double *x = in, *y = in + n, *z = in + 2 * n;
  for (long p = 0; p < n; ++p) {
    double const sx = sin(x[p]), cx = cos(x[p]), sy = sin(y[p]), cy = cos(y[p]);
    double const r = 1.0 + x[p] * x[p], e = exp(-(z[p] * z[p]) * 0.5);
    double const u = y[p] * z[p], s = 1.0 / (1.0 + u * u);
    double const w = x[p] * z[p], t = tanh(w), q = 1.0 - t * t;
    v[p] = sx * cy + log(r) + e + atan(u) + t;
    g[p] = cx * cy + 2.0 * x[p] / r + z[p] * q;
    g[n + p] = -sx * sy + z[p] * s;
    g[2 * n + p] = -z[p] * e + y[p] * s + x[p] * q;
    double const hxy = -cx * sy, hxz = q - 2.0 * w * t * q, hyz = s - 2.0 * u * u * s * s;
    h[0 * n + p] = -sx * cy + 2.0 * (1.0 - x[p] * x[p]) / (r * r) - 2.0 * t * q * z[p] * z[p];
    h[1 * n + p] = hxy;
    h[2 * n + p] = hxz;
    h[3 * n + p] = hxy;
    h[4 * n + p] = -sx * cy - 2.0 * u * z[p] * z[p] * s * s;
    h[5 * n + p] = hyz;
    h[6 * n + p] = hxz;
    h[7 * n + p] = hyz;
    h[8 * n + p] = (z[p] * z[p] - 1.0) * e - 2.0 * u * y[p] * y[p] * s * s - 2.0 * t * q * x[p] * x[p];
  }
}

/* The C library calls alone of each transcendental quantity, one sum per
 * point so that none is left out: the least time any engine that calls the
 * C library per point can take. The value calls sin(x) and cos(y); the
 * Jacobian and Hessian need sin and cos of both x and y, which GCC merges
 * into one sincos per argument, as it does in the functions above. */
void transcendental_calls_value(const double *in, double *v, long n) {
  const double *x = in, *y = in + n, *z = in + 2 * n;
  for (long p = 0; p < n; ++p)
    v[p] = sin(x[p]) + cos(y[p]) + log(1.0 + x[p] * x[p]) + exp(-(z[p] * z[p]) * 0.5) + atan(y[p] * z[p]) +
           tanh(x[p] * z[p]);
}

static void transcendental_calls_derivatives(const double *in, double *v, long n) {
  const double *x = in, *y = in + n, *z = in + 2 * n;
  for (long p = 0; p < n; ++p)
    v[p] = sin(x[p]) + cos(x[p]) + sin(y[p]) + cos(y[p]) + log(1.0 + x[p] * x[p]) + exp(-(z[p] * z[p]) * 0.5) +
           atan(y[p] * z[p]) + tanh(x[p] * z[p]);
}

void transcendental_calls_jacobian(const double *in, double *v, long n) { transcendental_calls_derivatives(in, v, n); }
void transcendental_calls_hessian(const double *in, double *v, long n) { transcendental_calls_derivatives(in, v, n); }
