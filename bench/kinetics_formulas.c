/* A mass-action network of ten species, written by hand like the models of
 * kernel_formulas.c (same layout: outputs first, points last). Every species
 * decays into the one five places on, and every neighbouring pair reacts into
 * the species three places on:
 *   y[i]            -> y[(i + 5) % 10]   at rate UNI[i] y[i]
 *   y[i] + y[i + 1] -> y[(i + 3) % 10]   at rate BI[i] y[i] y[i + 1]
 * The Hessian is of the weighted sum of the outputs, weight i + 1 for y[i]. */
#define SPECIES 10

static const double UNI[SPECIES] = {0.04, 0.5, 1.2, 0.07, 2.5, 0.3, 0.9, 0.015, 1.8, 0.6};
static const double BI[SPECIES] = {1.0e4, 3.0e7, 250.0, 1.0e3, 45.0, 7.5e5, 12.0, 300.0, 8.0e4, 60.0};

void kinetics_value(const double *in, double *v, long n) {
  for (long p = 0; p < n; ++p) {
    double f[SPECIES] = {0.0};
    for (int i = 0; i < SPECIES; ++i) {
      int const b = (i + 1) % SPECIES;
      double const u = UNI[i] * in[i * n + p], r = BI[i] * in[i * n + p] * in[b * n + p];
      f[i] -= u + r;
      f[(i + 5) % SPECIES] += u;
      f[b] -= r;
      f[(i + 3) % SPECIES] += r;
    }
    for (int i = 0; i < SPECIES; ++i) v[i * n + p] = f[i];
  }
}

void kinetics_jacobian(const double *in, double *v, double *j, long n) {
  kinetics_value(in, v, n);
  for (long p = 0; p < n; ++p) {
    double d[SPECIES][SPECIES] = {{0.0}};
    for (int i = 0; i < SPECIES; ++i) {
      int const b = (i + 1) % SPECIES, c = (i + 3) % SPECIES;
      /* rate BI y_i y_b: its derivatives by y_i and by y_b */
      double const ri = BI[i] * in[b * n + p], rb = BI[i] * in[i * n + p];
      d[i][i] -= UNI[i] + ri;
      d[(i + 5) % SPECIES][i] += UNI[i];
      d[i][b] -= rb;
      d[b][i] -= ri;
      d[b][b] -= rb;
      d[c][i] += ri;
      d[c][b] += rb;
    }
    for (int r = 0; r < SPECIES; ++r)
      for (int s = 0; s < SPECIES; ++s) j[(r * SPECIES + s) * n + p] = d[r][s];
  }
}

void kinetics_hessian(const double *in, double *v, double *g, double *h, long n) {
  for (long e = 0; e < (long)SPECIES * SPECIES * n; ++e) h[e] = 0.0;
  for (long p = 0; p < n; ++p) {
    double value = 0.0, grad[SPECIES] = {0.0};
    for (int i = 0; i < SPECIES; ++i) {
      int const b = (i + 1) % SPECIES;
      /* each reaction adds its rate times the weights it moves */
      double const wu = (double)((i + 5) % SPECIES + 1) - (i + 1);
      double const wb = (double)((i + 3) % SPECIES + 1) - (i + 1) - (b + 1);
      double const yi = in[i * n + p], yb = in[b * n + p];
      value += wu * UNI[i] * yi + wb * BI[i] * yi * yb;
      grad[i] += wu * UNI[i] + wb * BI[i] * yb;
      grad[b] += wb * BI[i] * yi;
      h[(i * SPECIES + b) * n + p] += wb * BI[i];
      h[(b * SPECIES + i) * n + p] += wb * BI[i];
    }
    v[p] = value;
    for (int i = 0; i < SPECIES; ++i) g[i * n + p] = grad[i];
  }
}
