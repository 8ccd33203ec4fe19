// Command symbolgen writes the interpreter's symbol table of one package (what
// `yaegi extract` writes), run over the helper's GOPATH tree:
//
//	GO111MODULE=off GOPATH=<tree>:/usr/share/gocode go run ostrel-core/cmd/symbolgen \
//	    -dest gateextract -o ostrel-core-internal-gate.go ostrel-core/internal/gate
package main

import (
	"bytes"
	"flag"
	"fmt"
	"os"

	"github.com/traefik/yaegi/extract"
)

func main() {
	dest := flag.String("dest", "", "name of the generated package")
	out := flag.String("o", "", "output file")
	flag.Parse()
	if *dest == "" || *out == "" || flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: symbolgen -dest <package> -o <file> <import path>")
		os.Exit(2)
	}
	var b bytes.Buffer
	e := extract.Extractor{Dest: *dest}
	if _, err := e.Extract(flag.Arg(0), "", &b); err != nil {
		fmt.Fprintln(os.Stderr, "symbolgen:", err)
		os.Exit(1)
	}
	if err := os.WriteFile(*out, b.Bytes(), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, "symbolgen:", err)
		os.Exit(1)
	}
}
