// Writes base/testdata/process_golden.tsv: Go's texts for signal names and for
// the outcomes of os/exec runs that base::Run must reproduce exactly.
// Run from the repository root: GO111MODULE=off go run ./tools/golden/process
package main

import (
	"fmt"
	"os"
	"os/exec"
	"strings"
	"syscall"
)

func runErr(dir string, argv ...string) string {
	cmd := exec.Command(argv[0], argv[1:]...)
	cmd.Dir = dir
	err := cmd.Run()
	if err == nil {
		return "<nil>"
	}
	return err.Error()
}

func main() {
	var b strings.Builder
	for i := 1; i <= 34; i++ {
		fmt.Fprintf(&b, "signal/%d\t%s\n", i, syscall.Signal(i).String())
	}
	cases := []struct {
		key  string
		dir  string
		argv []string
	}{
		{"exit3", "", []string{"sh", "-c", "exit 3"}},
		{"exit255", "", []string{"sh", "-c", "exit 255"}},
		{"kill9", "", []string{"sh", "-c", "kill -9 $$"}},
		{"term", "", []string{"sh", "-c", "kill -TERM $$"}},
		{"segv", "", []string{"sh", "-c", "ulimit -c 0; kill -SEGV $$"}},
		{"notfound", "", []string{"ostrel-no-such-program"}},
		{"slash-notfound", "", []string{"/nonexistent/prog"}},
		{"noexec", "", []string{"/etc/passwd"}},
		{"chdir", "/nonexistent-dir", []string{"true"}},
		{"chdir-notdir", "/etc/passwd", []string{"/bin/true"}},
		{"nocommand", "", []string{""}},
		{"nul-arg", "", []string{"/bin/echo", "a\x00b"}},
	}
	for _, c := range cases {
		fmt.Fprintf(&b, "%s\t%s\n", c.key, runErr(c.dir, c.argv...))
	}
	if err := os.WriteFile("base/testdata/process_golden.tsv", []byte(b.String()), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
