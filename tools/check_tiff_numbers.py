#!/usr/bin/env python3
"""Fails when a tiff/*.cpp file spells a TIFF number instead of its name.

Every tag, compression, photometric and other coded value has a name in
tiff/TIFFTags.h; a bare literal in their place is how one number came to mean
LZW in one line and CMYK a few lines later. Looked at, in code with comments,
texts and characters blanked out:

  - the tag argument of the directory calls: FindTAG(273), ReadInteger(259, 1),
    WriteSingleShort(262, 2), WriteString(Stream, 305, ...), AddTag(...), the
    handler's FindTag(Page, 270), SetValue(Page, 315, ...) and the like;
  - `case N:` in a switch on a tag or on a coded field (Compression,
    Photometric..., PlanarConfig..., Predictor, SampleFormat, FillOrder);
  - `== N` and `!= N` (either side) against such a field or a tag variable
    (Tag, IdTag, tag, lengthTag, ...);
  - anywhere, a literal of five digits that is a tag or compression number
    (33432, 32773, ...): tables of tags are caught by it.

With --strict also <, <=, >, >= against coded fields, and the defaults of
ReadInteger on a coded tag (ReadInteger(kTagCompression, 1)).

Usage: check_tiff_numbers.py [--strict] [FILE...]
Without files it checks tiff/*.cpp of the tree it lives in, except the tag
information table. A line whose comment holds "numbers-ok" is passed over.
Prints one line per finding and exits 1 when there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE_FILES = {"TIFFTagInfo.cpp"}

# Calls whose argument at this index (0-based) is a tag; a minimum argument
# count tells the directory writer's WriteStream(Stream, Tag, Aborting, Source)
# from the handler's WriteStream(Stream, Page), and TVLTagReads' one-argument
# GetInteger(Tag) from the handler's GetInteger(Page, TagIndex).
TAG_CALLS = {
    # name: (argument index, fewest arguments, most arguments)
    "FindTAG": (0, 1, 1),
    "ReadInteger": (0, 1, 3),
    "ReadRational": (0, 1, 3),
    "ReadURational": (0, 1, 3),
    "ReadArrayIntegers": (0, 2, 2),
    "ReadString": (0, 1, 2),
    "ReadWideString": (0, 1, 1),
    "ReadRawData": (0, 2, 2),
    "ReadRawDataAsArrayOfByte": (0, 1, 1),
    "ReadRawDataAsStream": (0, 1, 1),
    "AddTag": (0, 4, 4),
    "WriteSingleLong": (0, 2, 2),
    "WriteSingleShort": (0, 2, 3),
    "WriteSingleByte": (0, 2, 2),
    "WriteSingleUndefined": (0, 2, 3),
    "WriteMiniString": (0, 2, 2),
    "WriteMiniByteString": (0, 2, 2),
    "WriteString": (1, 4, 4),
    "WriteWideString": (1, 4, 4),
    "WriteSingleRational": (1, 5, 5),
    "WriteMultiRational": (1, 4, 4),
    "WriteMultiShort": (1, 4, 4),
    "WriteMultiLongEx": (1, 4, 4),
    "WriteArrayOfByte": (1, 4, 5),
    "WriteStream": (1, 4, 5),
    "TagExists": (0, 1, 1),
    "TagLength": (0, 1, 1),
    "GetInteger": (0, 1, 1),
    "GetIntegerIndexed": (0, 2, 2),
    "GetRationalIndexed": (0, 3, 3),
    "GetIntegerArray": (0, 2, 2),
    "GetMiniString": (0, 1, 1),
    "GetRawData": (0, 1, 1),
    "GetTagDescription": (0, 1, 1),
    "CreateFromIFD": (1, 2, 2),
    "FindTag": (1, 2, 2),
    "SetValue": (1, 4, 4),
    "SetValueRAW": (1, 5, 5),
    "PageDataBlocks": (1, 2, 2),
}

# Field kinds by the last identifier of an expression (lower case), and the
# enum of TIFFTags.h whose values they hold; None: any number but 0 is a tag.
KINDS = [
    ("tag", re.compile(r"(^|_|[a-z])(tag|tagcode|idtag)$"), None),
    # Not the Deflate level (ZIPCompression), whose values are no TIFF numbers.
    ("compression", re.compile(r"(?<!zip)compression$"), "TVLTIFFCompression"),
    ("photometric", re.compile(r"photometric(interpretation)?$|photometinterpret$"), "TVLTIFFPhotometric"),
    ("planar configuration", re.compile(r"planar(config(uration)?|conf)$"), "TVLTIFFPlanarConfig"),
    ("predictor", re.compile(r"predictor$"), "TVLTIFFPredictor"),
    ("sample format", re.compile(r"sampleformat$"), "TVLTIFFSampleFormat"),
]
# Checked with --strict only.
STRICT_KINDS = [
    ("fill order", re.compile(r"fillorder$"), "TVLTIFFFillOrder"),
]
# ReadInteger(kTagX, default) of a coded tag, for --strict.
CODED_TAGS = {
    "kTagCompression": "compression",
    "kTagPhotometric": "photometric",
    "kTagPlanarConfig": "planar configuration",
    "kTagPredictor": "predictor",
    "kTagSampleFormat": "sample format",
    "kTagFillOrder": "fill order",
}

LITERAL = r"(?:0[xX][0-9a-fA-F]+|\d+)[uUlL]*"
LITERAL_RE = re.compile(r"^\s*(" + LITERAL + r")\s*$")


def number(literal):
    return int(re.sub(r"[uUlL]+$", "", literal), 0)


def enum_values(header):
    """{enum name: set of values} of the named enums of TIFFTags.h."""
    text = blank(header.read_text())
    out = {}
    for m in re.finditer(r"enum\s+(\w+)\s*:\s*\w+\s*\{(.*?)\};", text, re.S):
        out[m.group(1)] = {int(v, 0) for v in re.findall(r"=\s*(" + LITERAL.replace("[uUlL]*", "") + r")", m.group(2))}
    return out


def blank(text):
    """Comments, texts and character literals as spaces; lines stay where they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and text[i - 1] not in "uUL8":
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_args(text, start):
    """Top-level arguments of the call whose '(' is at start, and the end index."""
    depth, args, cur, i = 0, [], [], start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
            if depth > 1:
                cur.append(c)
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(cur))
                return args, i
            cur.append(c)
        elif c == "," and depth == 1:
            args.append("".join(cur))
            cur = []
        elif c == "<" and depth == 1 and re.search(r"\b(static_cast|std::\w+)\s*$", "".join(cur)):
            # A template argument list (static_cast<uint16_t>, std::min<int64_t>) holds commas of its own.
            k = text.find(">", i)
            cur.append(text[i:k + 1] if k > 0 else c)
            i = k if k > 0 else i
        else:
            cur.append(c)
        i += 1
    return args, len(text)


def kind_of(expr, strict):
    m = re.search(r"([A-Za-z_]\w*)\s*$", expr)
    if not m:
        return None
    name = m.group(1).lower()
    for kind, pattern, enum in KINDS + (STRICT_KINDS if strict else []):
        if pattern.search(name):
            return kind, enum
    return None


def number_is(kind_enum, value, enums):
    kind, enum = kind_enum
    if enum is None:
        return value != 0
    return value in enums.get(enum, set())


class Checker:
    def __init__(self, enums, strict):
        self.enums = enums
        self.strict = strict
        self.wide = {v for v in enums.get("TVLTIFFTag", set()) | enums.get("TVLTIFFCompression", set()) if v >= 10000}
        self.findings = []

    def report(self, path, text, index, message, value=None):
        line = text.count("\n", 0, index) + 1
        self.findings.append((path, line, message, value))

    def check(self, path, raw):
        text = blank(raw)
        raw_lines = raw.split("\n")
        before = len(self.findings)
        self.calls(path, text)
        self.switches(path, text)
        self.comparisons(path, text)
        # Lines where a call or comparison already names the number need not name it twice.
        told = {(f[1], f[3]) for f in self.findings[before:]}
        for m in re.finditer(r"(?<![\w.])(" + LITERAL + r")(?![\w.])", text):
            value = number(m.group(1))
            if value in self.wide and (text.count("\n", 0, m.start()) + 1, value) not in told:
                self.report(path, text, m.start(), "bare TIFF number " + m.group(1), value)
        # One finding a place, and none on lines marked as checked by hand.
        mine = sorted(set(self.findings[before:]), key=lambda f: f[1])
        self.findings[before:] = [f for f in mine if "numbers-ok" not in raw_lines[f[1] - 1]]

    def calls(self, path, text):
        for m in re.finditer(r"\b(" + "|".join(TAG_CALLS) + r")\s*\(", text):
            index, fewest, most = TAG_CALLS[m.group(1)]
            args, _ = split_args(text, m.end() - 1)
            if not fewest <= len(args) <= most:
                continue
            lit = LITERAL_RE.match(args[index])
            if lit:
                self.report(path, text, m.start(), "bare tag number %s in %s()" % (lit.group(1), m.group(1)),
                            number(lit.group(1)))
            if self.strict and m.group(1) == "ReadInteger" and len(args) >= 2:
                coded = CODED_TAGS.get(args[0].strip())
                lit = LITERAL_RE.match(args[1])
                enum = dict((k, e) for k, _, e in KINDS + STRICT_KINDS).get(coded)
                if coded and lit and number(lit.group(1)) in self.enums.get(enum, set()):
                    self.report(path, text, m.start(), "bare %s number %s as default" % (coded, lit.group(1)),
                                number(lit.group(1)))

    def switches(self, path, text):
        # The innermost switch each `case` belongs to, by brace depth.
        stack = []  # (brace depth of its body, kind or None)
        depth = 0
        pending = None
        tokens = re.finditer(r"\bswitch\s*\(|\bcase\s+(" + LITERAL + r")\s*:|[{}]", text)
        for t in tokens:
            s = t.group(0)
            if s.startswith("switch"):
                args, end = split_args(text, t.end() - 1)
                pending = kind_of(args[0], self.strict) if args else None
                pending = pending or ("", None)
                pending_at = end
            elif s == "{":
                depth += 1
                if pending is not None and text[pending_at + 1:t.start()].strip() == "":
                    stack.append((depth, pending))
                pending = None
            elif s == "}":
                if stack and stack[-1][0] == depth:
                    stack.pop()
                depth -= 1
            elif stack and stack[-1][1][0]:
                kind = stack[-1][1]
                value = number(t.group(1))
                if number_is(kind, value, self.enums):
                    self.report(path, text, t.start(), "bare %s number %s in case" % (kind[0], t.group(1)), value)

    def comparisons(self, path, text):
        ops = r"==|!=" + (r"|<=|>=|<(?![<=])|>(?![>=])" if self.strict else "")
        ident = r"[A-Za-z_][\w]*(?:\s*(?:\.|->)\s*[A-Za-z_]\w*)*"
        left = re.compile(r"(" + ident + r")\s*(" + ops + r")\s*(" + LITERAL + r")(?![\w.])")
        right = re.compile(r"(?<![\w.])(" + LITERAL + r")\s*(" + ops + r")\s*(" + ident + r")")
        for m in left.finditer(text):
            self.compare(path, text, m.start(), m.group(1), m.group(2), m.group(3))
        for m in right.finditer(text):
            self.compare(path, text, m.start(), m.group(3), m.group(2), m.group(1))

    def compare(self, path, text, at, expr, op, literal):
        kind = kind_of(expr, self.strict)
        # A tag ordered against a number is a range check (TagCode > 0xFFFF), not a tag.
        if not kind or (kind[0] == "tag" and op not in ("==", "!=")):
            return
        value = number(literal)
        if number_is(kind, value, self.enums):
            self.report(path, text, at, "bare %s number %s in comparison" % (kind[0], literal), value)


def main(argv):
    strict = "--strict" in argv
    files = [pathlib.Path(a) for a in argv if a != "--strict"]
    if not files:
        files = sorted(p for p in (ROOT / "tiff").glob("*.cpp") if p.name not in TABLE_FILES)
    checker = Checker(enum_values(ROOT / "tiff" / "TIFFTags.h"), strict)
    for f in files:
        checker.check(f, f.read_text())
    for path, line, message, _ in checker.findings:
        try:
            shown = path.resolve().relative_to(ROOT)
        except ValueError:
            shown = path
        print("%s:%d: %s" % (shown, line, message))
    if checker.findings:
        print("check_tiff_numbers: %d bare TIFF numbers; name them from tiff/TIFFTags.h" % len(checker.findings),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
