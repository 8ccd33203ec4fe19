// Command path writes base/testdata/path_golden.json: the results of Go's
// path/filepath (Unix) for Clean, Join, Rel, Base, Dir, Ext, Split, IsAbs and
// Match over tables that base/path_test.cc replays.
//
//	GO111MODULE=off go run ./tools/golden/path
//
// A string that is not valid UTF-8 is written as {"hex": "..."} so that the
// exact bytes survive JSON.
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"unicode/utf8"
)

type bytesText string

func (s bytesText) MarshalJSON() ([]byte, error) {
	if utf8.ValidString(string(s)) {
		return json.Marshal(string(s))
	}
	return json.Marshal(map[string]string{"hex": hex.EncodeToString([]byte(s))})
}

type pathCase struct {
	In  bytesText `json:"in"`
	Out bytesText `json:"out"`
}

type joinCase struct {
	In  []bytesText `json:"in"`
	Out bytesText   `json:"out"`
}

type relCase struct {
	Base   bytesText `json:"base"`
	Target bytesText `json:"target"`
	Out    bytesText `json:"out"`
	Err    string    `json:"err"`
}

type splitCase struct {
	In   bytesText `json:"in"`
	Dir  bytesText `json:"dir"`
	File bytesText `json:"file"`
}

type absCase struct {
	In  bytesText `json:"in"`
	Abs bool      `json:"abs"`
}

type matchCase struct {
	Pattern bytesText `json:"pattern"`
	Name    bytesText `json:"name"`
	Match   bool      `json:"match"`
	Err     string    `json:"err"`
}

type golden struct {
	Clean []pathCase  `json:"clean"`
	Join  []joinCase  `json:"join"`
	Rel   []relCase   `json:"rel"`
	Base  []pathCase  `json:"base"`
	Dir   []pathCase  `json:"dir"`
	Ext   []pathCase  `json:"ext"`
	Split []splitCase `json:"split"`
	IsAbs []absCase   `json:"is_abs"`
	Match []matchCase `json:"match"`
}

// Paths run through every one-argument function.
var paths = []string{
	"", ".", "..", "/", "//", "////", "/.", "/..", "./", "../", ".../",
	"abc", "abc/def", "a/b/c", "../..", "../../abc", "/abc", "abc/", "abc/def/",
	"a/b/c/", "../../", "/abc/", "abc//def//ghi", "//abc", "///abc", "//abc//",
	"abc//", "abc/./def", "/./abc/def", "abc/.", "abc/def/ghi/../jkl",
	"abc/def/../ghi/../jkl", "abc/def/..", "abc/def/../..", "/abc/def/../..",
	"abc/def/../../..", "/abc/def/../../..", "abc/def/../../../ghi/jkl/../../../mno",
	"/../abc", "abc/./../def", "abc//./../def", "abc/../../././../def",
	"...", "a/...", ".a", "a/.b", "a/..b", "a..", "..a/b", "a/b/..c/..",
	"path.go", "path.pb.go", "a.dir/b", "a.dir/b.go", "a.dir/", "a/b/.x",
	"a/b/c.", "a/b/c.x", "x/", "/foo", "a/b", "a/", "a", "/a/../bb", "lala",
	"a\\b", "a b/c d", "ünïcödé/ファイル.txt", "a/\xff.\xfe", ".git/config",
	"/tmp/x/../../..", "./a/./b/./", "a/../", "//a//b//", "C:\\x", "c:/y",
}

var joins = [][]string{
	{}, {""}, {"/"}, {"a"}, {"a", "b"}, {"a", ""}, {"", "b"}, {"/", "a"},
	{"/", "a/b"}, {"/", ""}, {"//", "a"}, {"/a", "b"}, {"a/", "b"}, {"a/", ""},
	{"", ""}, {"/", "a", "b"}, {"", "", ""}, {"a", "", "b"}, {"", "/", "a"},
	{"a", "/b"}, {"a", "../b"}, {"a", "..", "..", "b"}, {"/a", "../../.."},
	{".", "."}, {"", "."}, {"a/b", "./c/", "d"}, {"x", "/"}, {"..", "a"},
}

var rels = [][2]string{
	{"a/b", "a/b"}, {"a/b/.", "a/b"}, {"a/b", "a/b/."}, {"./a/b", "a/b"},
	{"a/b", "./a/b"}, {"ab/cd", "ab/cde"}, {"ab/cd", "ab/c"}, {"a/b", "a/b/c/d"},
	{"a/b", "a/b/../c"}, {"a/b/../c", "a/b"}, {"a/b/c", "a/c/d"}, {"a/b", "c/d"},
	{"a/b/c/d", "a/b"}, {"a/b/c/d", "a/b/"}, {"a/b/c/d/", "a/b"},
	{"a/b/c/d/", "a/b/"}, {"../../a/b", "../../a/b/c/d"}, {"/a/b", "/a/b"},
	{"/a/b/.", "/a/b"}, {"/a/b", "/a/b/."}, {"/ab/cd", "/ab/cde"},
	{"/ab/cd", "/ab/c"}, {"/a/b", "/a/b/c/d"}, {"/a/b", "/a/b/../c"},
	{"/a/b/../c", "/a/b"}, {"/a/b/c", "/a/c/d"}, {"/a/b", "/c/d"},
	{"/a/b/c/d", "/a/b"}, {"/a/b/c/d", "/a/b/"}, {"/a/b/c/d/", "/a/b"},
	{"/a/b/c/d/", "/a/b/"}, {"/../../a/b", "/../../a/b/c/d"}, {".", "a/b"},
	{".", ".."}, {"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"},
	{"/a", "a"}, {"", ""}, {"", "a"}, {"a", ""}, {"/", "/"}, {"/", "/a/b"},
	{"/a/b", "/"}, {"/", "a"}, {"..", ".."}, {"../a", "../b"}, {"../a", "b"},
	{"a", "../b"}, {"a/../..", "x"}, {"/x/y", "/x/y/../../z"}, {"A", "a"},
	{"a//b", "a/b//c"},
}

var matches = [][2]string{
	// Go's own table.
	{"abc", "abc"}, {"*", "abc"}, {"*c", "abc"}, {"a*", "a"}, {"a*", "abc"},
	{"a*", "ab/c"}, {"a*/b", "abc/b"}, {"a*/b", "a/c/b"},
	{"a*b*c*d*e*/f", "axbxcxdxe/f"}, {"a*b*c*d*e*/f", "axbxcxdxexxx/f"},
	{"a*b*c*d*e*/f", "axbxcxdxe/xxx/f"}, {"a*b*c*d*e*/f", "axbxcxdxexxx/fff"},
	{"a*b?c*x", "abxbbxdbxebxczzx"}, {"a*b?c*x", "abxbbxdbxebxczzy"},
	{"ab[c]", "abc"}, {"ab[b-d]", "abc"}, {"ab[e-g]", "abc"}, {"ab[^c]", "abc"},
	{"ab[^b-d]", "abc"}, {"ab[^e-g]", "abc"}, {"a\\*b", "a*b"}, {"a\\*b", "ab"},
	{"a?b", "a☺b"}, {"a[^a]b", "a☺b"}, {"a???b", "a☺b"},
	{"a[^a][^a][^a]b", "a☺b"}, {"[a-ζ]*", "α"}, {"*[a-ζ]", "A"}, {"a?b", "a/b"},
	{"a*b", "a/b"}, {"[\\]a]", "]"}, {"[\\-]", "-"}, {"[x\\-]", "x"},
	{"[x\\-]", "-"}, {"[x\\-]", "z"}, {"[\\-x]", "x"}, {"[\\-x]", "-"},
	{"[\\-x]", "a"}, {"[]a]", "]"}, {"[-]", "-"}, {"[x-]", "x"}, {"[x-]", "-"},
	{"[x-]", "z"}, {"[-x]", "x"}, {"[-x]", "-"}, {"[-x]", "a"}, {"\\", "a"},
	{"[a-b-c]", "a"}, {"[", "a"}, {"[^", "a"}, {"[^bc", "a"}, {"a[", "a"},
	{"a[", "ab"}, {"a[", "x"}, {"a/b[", "x"}, {"*x", "xxx"},

	// Negation is '^' only; '!' is an ordinary member of a class.
	{"[!a]", "b"}, {"[!a]", "!"}, {"[!a]", "a"}, {"[^!]", "!"}, {"[^!]", "a"},
	{"[^]", "a"}, {"[^]a]", "b"}, {"[\\^a]", "^"},

	// Empty pattern and empty name.
	{"", ""}, {"", "a"}, {"*", ""}, {"?", ""}, {"[a]", ""}, {"a", ""},
	{"**", ""}, {"**", "abc"}, {"**", "a/b"}, {"*/*", "a/b"}, {"*/*", "a/b/c"},
	{"*", "/"}, {"*", "a/"}, {"/*", "/"}, {"/*", "/a"}, {"*/", "a/"},
	{"?", "/"}, {"[/]", "/"}, {"[^a]", "/"}, {"a/*/c", "a/b/c"},
	{"a/*/c", "a//c"}, {"a/*/c", "a/b/d/c"}, {"*.go", "x.go"},
	{"*.go", "dir/x.go"}, {"*_test.go", "a_test.go"}, {"pkg/*.go", "pkg/a.go"},
	{"pkg/*.go", "./pkg/a.go"}, {"*.*", "a.b.c"}, {"*a*a", "aaaa"},
	{"*ab", "aab"}, {"a*", "a*"}, {"?*", "a"}, {"*?", ""}, {"*?", "ab"},

	// Escapes.
	{"\\a", "a"}, {"\\\\", "\\"}, {"a\\", "a"}, {"a\\", "a\\"}, {"*\\", "a"},
	{"\\?", "?"}, {"\\?", "a"}, {"\\[", "["}, {"[\\", "a"}, {"[a\\", "a"},
	{"[\\a]", "a"}, {"[a-\\z]", "m"}, {"[\\a-\\z]", "m"}, {"\\*\\*", "**"},
	{"a\\/b", "a/b"},

	// Classes and ranges.
	{"[a-c]", "b"}, {"[a-c]", "d"}, {"[c-a]", "b"}, {"[a-a]", "a"},
	{"[abc]", "c"}, {"[a-cx-z]", "y"}, {"[a-cx-z]", "m"}, {"[^a-cx-z]", "m"},
	{"[*]", "*"}, {"[?]", "?"}, {"[?]", "a"}, {"[[]", "["}, {"[a-]", "a"},
	{"[a-]]", "a"}, {"[]", "a"}, {"[]", ""}, {"[a", "a"}, {"[a-", "a"},
	{"[a-b", "a"}, {"]", "]"}, {"a]", "a]"}, {"[a]]", "a]"}, {"[*", "a"},
	{"[a*]", "*"}, {"*[a*]", "x*"}, {"[x]*y", "xay"}, {"[x*]y", "x*y"},

	// Unicode.
	{"?", "☺"}, {"??", "☺"}, {"[☺]", "☺"}, {"[^☺]", "☺"}, {"[α-ω]", "λ"},
	{"[α-ω]", "Λ"}, {"*☺", "a☺"}, {"☺*", "☺☺☺"}, {"ü", "ü"},
	{"?", "\xff"}, {"??", "\xff\xfe"}, {"[^a]", "\xff"}, {"[\xff]", "\xff"},
	{"\xff", "\xff"}, {"[\ufffd]", "\xff"}, {"[a-\xff]", "b"}, {"*", "\xff"},
	{"a?c", "a\xe2\x98c"}, {"a??c", "a\xe2\x98c"},

	// Where a malformed part is reported and where it is not reached.
	{"a*[", "abc"}, {"x*[", "abc"}, {"a*b[", "abc"}, {"*[", ""}, {"*[", "a"},
	{"[", ""}, {"a[", ""}, {"b[", "a"}, {"a\\", "b"}, {"x*\\", "abc"},
	{"a*[]", "ab"}, {"a*x[a-", "axb"}, {"*x[", "x"}, {"a[-]", "b"},
	{"[a-b-c]", "z"}, {"ab*c[", "abc"}, {"a*/[", "a/b"}, {"a/[", "b/c"},
	{"*a[", "b"}, {"[a]*[", "b"}, {"[a]*[", "a"}, {"a*b*[", "ab"},
}

func quoteErr(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

func main() {
	var g golden
	for _, p := range paths {
		g.Clean = append(g.Clean, pathCase{bytesText(p), bytesText(filepath.Clean(p))})
		g.Base = append(g.Base, pathCase{bytesText(p), bytesText(filepath.Base(p))})
		g.Dir = append(g.Dir, pathCase{bytesText(p), bytesText(filepath.Dir(p))})
		g.Ext = append(g.Ext, pathCase{bytesText(p), bytesText(filepath.Ext(p))})
		d, f := filepath.Split(p)
		g.Split = append(g.Split, splitCase{bytesText(p), bytesText(d), bytesText(f)})
		g.IsAbs = append(g.IsAbs, absCase{bytesText(p), filepath.IsAbs(p)})
	}
	for _, j := range joins {
		in := []bytesText{}
		for _, e := range j {
			in = append(in, bytesText(e))
		}
		g.Join = append(g.Join, joinCase{in, bytesText(filepath.Join(j...))})
	}
	for _, r := range rels {
		out, err := filepath.Rel(r[0], r[1])
		g.Rel = append(g.Rel, relCase{bytesText(r[0]), bytesText(r[1]), bytesText(out), quoteErr(err)})
	}
	for _, m := range matches {
		ok, err := filepath.Match(m[0], m[1])
		g.Match = append(g.Match, matchCase{bytesText(m[0]), bytesText(m[1]), ok, quoteErr(err)})
	}
	out, err := json.MarshalIndent(g, "", " ")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := os.WriteFile("base/testdata/path_golden.json", append(out, '\n'), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
