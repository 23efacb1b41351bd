"""The character data of one Unicode version read from the generated C tables that the sources of PyPI
unicodedata2 of that version carry (unicodedata_db.h: general categories, combining classes, decompositions
and primary composites; unicodetype_db.h: case mappings), so that a table generator can use versions that no
installed Python module provides."""

import re

_ARRAY = re.compile(r"(\w+)\s*\[\]\s*=\s*\{(.*?)\n\};", re.S)
_DEFINE = re.compile(r"^#define\s+(\w+)\s+(\S+)", re.M)
_ROW = re.compile(r"\{([^{}]*)\}")


def _read(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    arrays = {name: body for name, body in _ARRAY.findall(text)}
    defines = {name: value for name, value in _DEFINE.findall(text)}
    return text, arrays, defines


def _ints(body):
    return [int(x) for x in re.findall(r"-?\d+", body)]


def _rows(body):
    return [tuple(int(x) for x in row.split(",") if x.strip()) for row in _ROW.findall(body)]


def _strings(body):
    return re.findall(r'"([^"]*)"', body)


def _lookup(index1, index2, shift, cp):
    i = index1[cp >> shift]
    return index2[(i << shift) + (cp & ((1 << shift) - 1))]


_HANGUL_S, _HANGUL_L, _HANGUL_V, _HANGUL_T = 0xAC00, 0x1100, 0x1161, 0x11A7
_HANGUL_V_COUNT, _HANGUL_T_COUNT, _HANGUL_S_COUNT = 21, 28, 11172


class Database:
    """unicodedata_db.h of one version."""

    def __init__(self, path):
        text, arrays, defines = _read(path)
        self.version = defines["UNIDATA_VERSION"].strip('"')
        records = _rows(arrays["_PyUnicode_Database_Records"])
        names = _strings(arrays["_PyUnicode_CategoryNames"])
        shift = int(defines["SHIFT"])
        index1, index2 = _ints(arrays["index1"]), _ints(arrays["index2"])
        self._category, self._combining = [], []
        for cp in range(0x110000):
            r = records[_lookup(index1, index2, shift, cp)]
            self._category.append(names[r[0]])
            self._combining.append(r[1])
        self._prefixes = _strings(arrays["decomp_prefix"])
        self._decomp_data = _ints(arrays["decomp_data"])
        self._decomp_shift = int(defines["DECOMP_SHIFT"])
        self._decomp_index1, self._decomp_index2 = _ints(arrays["decomp_index1"]), _ints(arrays["decomp_index2"])
        self._first = _rows(arrays["nfc_first"])
        self._last = _rows(arrays["nfc_last"])
        self._total_last = int(defines["TOTAL_LAST"])
        self._comp_shift = int(defines["COMP_SHIFT"])
        self._comp_index, self._comp_data = _ints(arrays["comp_index"]), _ints(arrays["comp_data"])

    def category(self, cp):
        return self._category[cp]

    def combining(self, cp):
        return self._combining[cp]

    def decomposition(self, cp):
        """(compatibility tag or "", code points) of the one-step decomposition, or None."""
        if _HANGUL_S <= cp < _HANGUL_S + _HANGUL_S_COUNT:
            s = cp - _HANGUL_S
            out = [_HANGUL_L + s // (_HANGUL_V_COUNT * _HANGUL_T_COUNT),
                   _HANGUL_V + (s % (_HANGUL_V_COUNT * _HANGUL_T_COUNT)) // _HANGUL_T_COUNT]
            if s % _HANGUL_T_COUNT:
                out.append(_HANGUL_T + s % _HANGUL_T_COUNT)
            return "", out
        i = _lookup(self._decomp_index1, self._decomp_index2, self._decomp_shift, cp)
        head = self._decomp_data[i]
        count, prefix = head >> 8, head & 255
        if count == 0:
            return None
        return self._prefixes[prefix], self._decomp_data[i + 1:i + 1 + count]

    def full_decomposition(self, cp, compat):
        d = self.decomposition(cp)
        if d is None or (d[0] and not compat):
            return [cp]
        out = []
        for x in d[1]:
            out.extend(self.full_decomposition(x, compat))
        return out

    def _nfc_index(self, table, cp):
        for start, count, index in table:
            if start == 0:
                break
            if cp < start:
                return -1
            if cp <= start + count:
                return index + cp - start
        return -1

    def composite(self, a, b):
        """The primary composite of a and b (Hangul excluded), or None."""
        f, l = self._nfc_index(self._first, a), self._nfc_index(self._last, b)
        if f < 0 or l < 0:
            return None
        i = f * self._total_last + l
        code = self._comp_data[(self._comp_index[i >> self._comp_shift] << self._comp_shift)
                               + (i & ((1 << self._comp_shift) - 1))]
        return code or None


class CaseTable:
    """The full lower-case mappings of unicodetype_db.h of one version."""

    _EXTENDED_CASE = 0x4000

    def __init__(self, path):
        _, arrays, defines = _read(path)
        self._records = _rows(arrays["_PyUnicode_TypeRecords"])
        self._extended = _ints(arrays["_PyUnicode_ExtendedCase"])
        self._shift = int(defines["SHIFT"])
        self._index1, self._index2 = _ints(arrays["index1"]), _ints(arrays["index2"])

    def lower(self, cp):
        upper, lower, title, decimal, digit, flags = self._records[_lookup(self._index1, self._index2, self._shift, cp)]
        if flags & self._EXTENDED_CASE:
            at, n = lower & 0xFFFF, lower >> 24
            return self._extended[at:at + n]
        return [cp + lower]
