#!/usr/bin/env python3
"""Independent reference values for the token edit metric: a full-table Levenshtein distance over
the longer length, in parts per million rounded up (exact integers, fractions.Fraction)."""
import math
from fractions import Fraction

CASES = [
    ([], []), ([], [4]), ([1, 2, 3], [1, 3]), ([5], [6]), ([1, 2, 3], [1, 2, 3, 4, 5, 6, 7]),
    ([1, 2, 3, 4, 5, 6, 7], [3]), ([10, 20, 30, 40, 50, 60], [10, 30, 20, 40, 60, 50]),
    ([9007199254740991, 0, 7], [0, 9007199254740991]),
    ([i % 7 for i in range(200)], [i % 5 for i in range(150)]),
]


def distance(a, b):
    table = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
    for i in range(len(a) + 1):
        table[i][0] = i
    for j in range(len(b) + 1):
        table[0][j] = j
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            table[i][j] = min(table[i - 1][j] + 1, table[i][j - 1] + 1,
                              table[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
    return table[len(a)][len(b)]


for reference, observed in CASES:
    print(math.ceil(Fraction(distance(reference, observed) * 1000000,
                             max(len(reference), len(observed), 1))))
