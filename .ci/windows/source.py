"""Source text: comments and literals blanked, literals kept; the bytes a
narrow string literal stands for."""
import re

LITERAL = re.compile(r'(?P<prefix>u8|u|U|L)?(?P<raw>R)?"')


def lex(text):
    """(code, literals): code is text with comments and the contents of string
    and character literals replaced by spaces (line breaks kept, so offsets and
    line numbers stay); literals is [(start, end, prefix, body)] for each string
    literal, body as written between its quotes."""
    out = list(text)
    literals = []
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c == '"' or (c in "uULR" and LITERAL.match(text, i)
                          and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_"))):
            m = LITERAL.match(text, i)
            start = m.end()
            if m.group("raw"):
                delim = text[start:text.find("(", start)]
                close = text.find(")" + delim + '"', start)
                end = n if close < 0 else close + len(delim) + 2
                body_end = end - len(delim) - 2
                body = text[start + len(delim) + 1:body_end]
            else:
                k = start
                while k < n and text[k] not in '"\n':
                    k += 2 if text[k] == "\\" else 1
                end = min(k + 1, n)
                body = text[start:k]
            literals.append((i, end, (m.group("prefix") or "") + (m.group("raw") or ""), body))
            blank(start, end - 1)
            i = end
        elif c == "'" and not (i > 0 and text[i - 1].isalnum()):  # not a digit separator
            k = i + 1
            while k < n and text[k] not in "'\n":
                k += 2 if text[k] == "\\" else 1
            blank(i + 1, k)
            i = k + 1
        else:
            i += 1
    return "".join(out), literals


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'",
           "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}


def literal_bytes(prefix, body):
    """The bytes a narrow string literal stands for in a UTF-8 execution
    character set."""
    if "R" in prefix:
        return body.encode("utf-8")
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e in "uU":
            width = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + width], 16)).encode("utf-8")
            i += 2 + width
        else:
            out += ESCAPES.get(e, e.encode("utf-8"))
            i += 2
    return bytes(out)


def joined_literals(code, literals):
    """Adjacent narrow string literals joined as the compiler joins them:
    [(start offset, prefix, bytes, has non-ASCII)]."""
    groups = []
    for start, end, prefix, body in literals:
        if groups and not code[groups[-1][1]:start].strip() and groups[-1][2] == prefix:
            g = groups[-1]
            groups[-1] = (g[0], end, prefix, g[3] + literal_bytes(prefix, body),
                          g[4] or any(ord(ch) > 127 for ch in body))
        else:
            groups.append((start, end, prefix, literal_bytes(prefix, body),
                           any(ord(ch) > 127 for ch in body)))
    return [(g[0], g[2], g[3], g[4]) for g in groups if g[2] in ("", "u8", "R", "u8R")]
