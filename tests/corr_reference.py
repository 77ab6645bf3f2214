"""Plain-Python references for correlation tables and scores.

Every float is computed with the same operations in the same order as the
module, so results must match bit for bit (Python floats are IEEE doubles,
math.sqrt/log and ** use the C library)."""
import math
from collections import Counter

NAN = float("nan")
INF = float("inf")

METHODS = ["hellinger", "diff_all_1.0", "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
           "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0"]


def fdiv(a, b):
    """IEEE division (Python raises on a zero divisor)."""
    try:
        return a / b
    except ZeroDivisionError:
        if a != a or a == 0:
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)


def same(a, b):
    """Bitwise float equality, NaN equal to NaN, -0.0 distinct from 0.0."""
    if isinstance(a, float) and isinstance(b, float):
        if a != a and b != b:
            return True
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b


def same_list(xs, ys):
    return len(xs) == len(ys) and all(same(x, y) for x, y in zip(xs, ys))


def table_k(label_counts):
    """k of the smoothed shares: the product of max(count, 1) as a float; past
    64 bits the product formed in floats, feature by feature."""
    k = 1
    for c in label_counts:
        k *= max(c, 1)
    if k < 1 << 64:
        return float(k)
    kf = 1.0
    for c in label_counts:
        kf *= float(max(c, 1))
    return kf


def ref_cells(target, non_target):
    """{code tuple: (nt, t)} of the rows of both sides."""
    t = Counter(zip(*target))
    nt = Counter(zip(*non_target))
    return {key: (nt.get(key, 0), t.get(key, 0)) for key in set(t) | set(nt)}


def ref_table(target, non_target, label_counts, alpha):
    """The twelve properties of corr_table(target, non_target, label_counts, alpha)."""
    k = table_k(label_counts)
    smooth = alpha > 0
    n_t = float(len(target[0]))
    n_n = float(len(non_target[0]))
    cells = ref_cells(target, non_target)
    out = {name: [] for name in ("combo", "count", "count_right", "proportion", "proportion_right", "diff",
                                 "diff_plain", "max_proportion", "proportion_smooth", "proportion_right_smooth",
                                 "diff_plain_smooth")}
    for key in sorted(cells):
        nt, t = cells[key]
        ntf, tf = float(nt), float(t)
        out["combo"].append(list(key))
        out["count"].append(nt)
        out["count_right"].append(t)
        p = fdiv(ntf, n_n)
        pr = fdiv(tf, n_t)
        out["proportion"].append(p)
        out["proportion_right"].append(pr)
        m = n_n * tf
        o = n_t * ntf
        margin = n_n * math.sqrt(tf) + n_t * math.sqrt(ntf) + tf * math.sqrt(n_n) + ntf * math.sqrt(n_t)
        if m > o:
            x = fdiv(m - o - margin, o + m)
            diff = x if x > 0.0 else 0.0
        elif o > m:
            x = fdiv(m - o + margin, o + m)
            diff = x if x < 0.0 else 0.0
        else:
            diff = 0.0
        out["diff"].append(diff)
        out["diff_plain"].append(pr - p)
        out["max_proportion"].append(p if (pr != pr or p > pr) else pr)
        if smooth:
            ps = fdiv(ntf + alpha, n_n + k * alpha)
            prs = fdiv(tf + alpha, n_t + k * alpha)
            out["proportion_smooth"].append(ps)
            out["proportion_right_smooth"].append(prs)
            out["diff_plain_smooth"].append(prs - ps)
    out["smooth"] = smooth
    return out


def _max(a, b):
    if a != a:
        return b
    if b != b:
        return a
    return b if a < b else a


def ref_score(cells, k, smooth, method, alpha, total_target, total_non_target):
    """Score of (nt, t) pairs; None for a name that is not a method."""
    if method not in METHODS:
        return None
    if smooth:
        den_n = total_non_target + float(k) * alpha
        den_t = total_target + float(k) * alpha

        def shares(u, t):
            return fdiv(u + alpha, den_n), fdiv(t + alpha, den_t)
    else:
        def shares(u, t):
            return fdiv(float(u), total_non_target), fdiv(float(t), total_target)

    family, _, power = method.rpartition("_")
    if method == "hellinger":
        s = 0.0
        for u, t in cells:
            p, q = shares(u, t)
            g = math.sqrt(q) - math.sqrt(p) if p == p and q == q else NAN
            s += g * g
        return 0.5 * s
    e = float(power)
    if family == "diff_all":
        s = 0.0
        for u, t in cells:
            p, q = shares(u, t)
            d = q - p
            s += abs(d) if e == 1.0 else (d * d if e == 2.0 else abs(d) ** 1.5)
        return 0.5 * s
    if family == "diff_dir":
        pos = neg = 0.0
        for u, t in cells:
            p, q = shares(u, t)
            d = q - p
            term = abs(d) if e == 1.0 else abs(d) ** e
            if d > 0.0:
                pos += term
            elif d < 0.0:
                neg += term
        return _max(pos, neg)
    a = alpha if smooth else 0.0
    sg = sh = 0.0
    for u, t in cells:
        sg += u + a
        sh += t + a
    share = fdiv(sh, sg + sh)
    lt = ln = 0.0
    for u, t in cells:
        g = u + a
        h = t + a
        mass = g + h
        eh = share * mass
        eg = mass * (1.0 - share)
        if h > eh:
            lt += h * abs(math.log(fdiv(h, eh))) ** e
        elif g > eg:
            ln += g * abs(math.log(fdiv(g, eg))) ** e
    return _max(lt, ln)


def debug_text(text):
    """The quoted, escaped form of a method name in the unknown-method message."""
    out = ['"']
    for ch in text:
        esc = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}.get(ch)
        if esc is not None:
            out.append(esc)
        elif ch.isprintable():
            out.append(ch)
        else:
            out.append("\\u{%x}" % ord(ch))
    out.append('"')
    return "".join(out)
