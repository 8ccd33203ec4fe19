package rpc

import (
	"encoding/json"
	"io"
	"strings"
	"testing"
)

// A result that the frame cannot carry is still answered, as an error.
func TestUnframeableResultIsAnswered(t *testing.T) {
	ar, bw := io.Pipe()
	br, aw := io.Pipe()
	// Encoded fine on its own, but deeper than a frame's JSON may nest.
	var deep interface{} = []interface{}{}
	for i := 0; i < 20000; i++ {
		deep = []interface{}{deep}
	}
	a := New(ar, aw, func(string, json.RawMessage) (interface{}, error) { return nil, nil })
	b := New(br, bw, func(string, json.RawMessage) (interface{}, error) { return deep, nil })
	go a.Serve()
	go b.Serve()
	defer aw.Close()
	defer bw.Close()
	_, err := a.Call("deep", struct{}{})
	if err == nil || !strings.HasPrefix(err.Error(), "encode result: ") {
		t.Fatalf("got %v", err)
	}
}
