#!/usr/bin/env python3
"""Independent reference values for the vector metrics, from exact rationals (fractions.Fraction
takes a double at the value it really holds): the cosine half-distance found by exact comparison
with integer square roots, and the maximum absolute error over a scale, both in ppm rounded up."""
import math
from fractions import Fraction

TINY = 5e-324


def cosine_ppm(a, b):
    a = [Fraction(x) for x in a]
    b = [Fraction(x) for x in b]
    dot = sum(x * y for x, y in zip(a, b))
    norms = sum(x * x for x in a) * sum(y * y for y in b)
    # least p with (1 - 2p/1e6) * sqrt(norms) <= dot, by bisection on exact inequalities
    def within(p):
        left = Fraction(1000000 - 2 * p, 1000000)
        if left >= 0:
            return dot >= 0 and left * left * norms <= dot * dot
        return dot >= 0 or left * left * norms >= dot * dot
    low, high = 0, 1000000
    while low < high:
        mid = (low + high) // 2
        if within(mid):
            high = mid
        else:
            low = mid + 1
    return low


def max_absolute_ppm(a, b, numerator, denominator):
    scale = Fraction(numerator, denominator)
    return max(math.ceil(abs(Fraction(x) - Fraction(y)) * 1000000 / scale) for x, y in zip(a, b))


COSINE = [
    ([0.5, 0.25], [2, 1]), ([1, 2], [-1, -2]), ([1, 0], [0, 1]), ([1, 0], [1, 1]),
    ([1, 2, 3], [1, 2, 4]), ([1.0, 0.0], [1.0, 0.0001]), ([1e300, TINY], [1e300, TINY]),
    ([0.1, 0.2, 0.3], [0.3, 0.2, 0.1]), ([9007199254740991, -9007199254740991], [1e300, 3.5]),
]
ABSOLUTE = [
    ([0.0, 1.0], [0.5, 1.0], 1, 1), ([0.0, 0.0, 0.0], [0.25, -0.75, 0.5], 1, 1), ([0], [1], 3, 1),
    ([-1.0], [1.0], 1, 1), ([0], [1], 2, 4), ([1.0], [1.001], 1, 1000), ([0.1 + 0.2], [0.3], 1, 1),
    ([0.0], [TINY], 1, 1), ([1, 2], [1.5, 2.25], 1, 2),
    ([-1.7976931348623157e308], [1.7976931348623157e308], 1, 9007199254740991),
]
for a, b in COSINE:
    print(cosine_ppm(a, b))
for a, b, n, d in ABSOLUTE:
    print(max_absolute_ppm(a, b, n, d))
