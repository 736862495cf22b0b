# Flattens one JSON document into lines "PATH<TAB>VALUE", one per scalar,
# where PATH joins object keys and array indices with ".", for example
#   0.nexthops.1.dev<TAB>lf3f2a.b
#   0.nexthops.1.weight<TAB>64
# so that shell scripts can read `ip -json` output without jq or python.
# Strings are unescaped for \" \\ \/ \b \f \n \r \t; \uXXXX is kept as
# written. Empty objects and arrays print nothing. Malformed input prints a
# message on stderr and exits 1. Plain POSIX awk (works with mawk and gawk).

{ doc = doc $0 "\n" }

END {
  pos = 1
  n = length(doc)
  skip_ws()
  if (pos > n) exit 0
  if (!parse_value("")) fail()
  skip_ws()
  if (pos <= n) fail()
}

function fail() {
  print "json_flat: malformed JSON near offset " pos > "/dev/stderr"
  exit 1
}

function skip_ws(   c) {
  while (pos <= n) {
    c = substr(doc, pos, 1)
    if (c != " " && c != "\t" && c != "\n" && c != "\r") break
    pos++
  }
}

function join(path, key) {
  return path == "" ? key : path "." key
}

function parse_value(path,   c, rest) {
  skip_ws()
  c = substr(doc, pos, 1)
  if (c == "{") return parse_object(path)
  if (c == "[") return parse_array(path)
  if (c == "\"") {
    if (!parse_string()) return 0
    print path "\t" str
    return 1
  }
  rest = substr(doc, pos)
  if (match(rest, /^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?/) ||
      match(rest, /^(true|false|null)/)) {
    print path "\t" substr(rest, 1, RLENGTH)
    pos += RLENGTH
    return 1
  }
  return 0
}

function parse_object(path,   key, c) {
  pos++
  skip_ws()
  if (substr(doc, pos, 1) == "}") { pos++; return 1 }
  while (1) {
    skip_ws()
    if (substr(doc, pos, 1) != "\"" || !parse_string()) return 0
    key = str
    skip_ws()
    if (substr(doc, pos, 1) != ":") return 0
    pos++
    if (!parse_value(join(path, key))) return 0
    skip_ws()
    c = substr(doc, pos, 1)
    pos++
    if (c == "}") return 1
    if (c != ",") return 0
  }
}

function parse_array(path,   i, c) {
  pos++
  skip_ws()
  if (substr(doc, pos, 1) == "]") { pos++; return 1 }
  for (i = 0; ; i++) {
    if (!parse_value(join(path, i))) return 0
    skip_ws()
    c = substr(doc, pos, 1)
    pos++
    if (c == "]") return 1
    if (c != ",") return 0
  }
}

# Reads the string that starts at pos into the global `str`.
function parse_string(   c, e) {
  str = ""
  pos++
  while (pos <= n) {
    c = substr(doc, pos, 1)
    if (c == "\"") { pos++; return 1 }
    if (c == "\\") {
      e = substr(doc, pos + 1, 1)
      if (e == "n") c = "\n"
      else if (e == "t") c = "\t"
      else if (e == "r") c = "\r"
      else if (e == "b") c = "\b"
      else if (e == "f") c = "\f"
      else if (e == "u") c = "\\u"
      else if (e == "\"" || e == "\\" || e == "/") c = e
      else return 0
      pos += 2
      str = str c
      continue
    }
    str = str c
    pos++
  }
  return 0
}
