// Writes the goldens of the HTTP helpers: Go's url.PathEscape and
// url.QueryEscape over a table of inputs, and a mime/multipart form body with a
// fixed boundary.
//
//	GO111MODULE=off go run tools/golden/http/main.go
package main

import (
	"bytes"
	"encoding/hex"
	"fmt"
	"mime/multipart"
	"net/url"
	"os"
	"strings"
)

func main() {
	inputs := []string{
		"", "abcXYZ019", "-_.~", "a b", "a+b", "a/b", "a;b,c?d", "a:b@c", "a=b&c",
		"$!*'()", "100%", "#frag", "\"quote\"", "<>[]{}|\\^`", "é", "日本",
		"\x00\x01\x1f\x7f\xff", "models/gemini-1.5-pro:generateContent", "key with spaces/and=signs",
	}
	var esc strings.Builder
	for _, in := range inputs {
		fmt.Fprintf(&esc, "%s\t%s\t%s\n", hex.EncodeToString([]byte(in)), url.PathEscape(in), url.QueryEscape(in))
	}
	write("base/testdata/http/escape.txt", []byte(esc.String()))

	var body bytes.Buffer
	w := multipart.NewWriter(&body)
	must(w.SetBoundary("fixed-boundary.0123456789"))
	must(w.WriteField("model", "whisper-1"))
	must(w.WriteField("na\"me\\x", "line1\r\nline2"))
	must(w.WriteField("timestamp_granularities[]", "segment"))
	f, err := w.CreateFormFile("file", "audio \"1\".mp3")
	must(err)
	_, err = f.Write([]byte("ID3\x00\x01binary"))
	must(err)
	must(w.Close())
	write("base/testdata/http/multipart.txt", []byte(w.FormDataContentType()+"\n"+body.String()))

	var empty bytes.Buffer
	we := multipart.NewWriter(&empty)
	must(we.SetBoundary("b"))
	must(we.Close())
	write("base/testdata/http/multipart_empty.txt", empty.Bytes())
}

func write(path string, data []byte) {
	must(os.WriteFile(path, data, 0o644))
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}
