package rpc

import (
	"context"
	"encoding/json"
	"fmt"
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
	a := New(ar, aw, func(context.Context, string, json.RawMessage) (interface{}, error) { return nil, nil })
	b := New(br, bw, func(context.Context, string, json.RawMessage) (interface{}, error) { return deep, nil })
	go a.Serve()
	go b.Serve()
	defer aw.Close()
	defer bw.Close()
	_, err := a.Call("deep", struct{}{})
	if err == nil || !strings.HasPrefix(err.Error(), "encode result: ") {
		t.Fatalf("got %v", err)
	}
}

// A cancellation ends the context of the request it names with the caller's
// error; the handler still answers.
func TestCancelEndsTheRequestContext(t *testing.T) {
	for _, c := range []struct {
		name string
		want error
	}{{"canceled", context.Canceled}, {"deadline", context.DeadlineExceeded}} {
		ar, bw := io.Pipe()
		br, aw := io.Pipe()
		started := make(chan struct{})
		a := New(ar, aw, nil)
		b := New(br, bw, func(ctx context.Context, _ string, _ json.RawMessage) (interface{}, error) {
			close(started)
			<-ctx.Done()
			return nil, fmt.Errorf("stopped: %w", ctx.Err())
		})
		go a.Serve()
		go b.Serve()
		errc := make(chan error, 1)
		go func() { _, err := a.Call("wait", struct{}{}); errc <- err }()
		<-started
		if err := a.write(Message{Op: CancelOp, Args: json.RawMessage(`{"re":1,"err":"` + c.name + `"}`)}); err != nil {
			t.Fatal(err)
		}
		if err := <-errc; err == nil || err.Error() != "stopped: "+c.want.Error() {
			t.Fatalf("%s: got %v", c.name, err)
		}
		aw.Close()
		bw.Close()
	}
}

// A request marked "end" is answered before OnEnd runs, whatever its outcome;
// other requests leave it alone.
func TestEndAfterAnswer(t *testing.T) {
	for _, fail := range []bool{false, true} {
		ar, bw := io.Pipe()
		br, aw := io.Pipe()
		ended := make(chan struct{})
		a := New(ar, aw, nil)
		b := New(br, bw, func(_ context.Context, op string, _ json.RawMessage) (interface{}, error) {
			if fail {
				panic("broke")
			}
			return op, nil
		})
		b.OnEnd(func() { close(ended) })
		go a.Serve()
		go b.Serve()
		if _, err := a.Call("first", struct{}{}); (err != nil) != fail {
			t.Fatalf("unmarked request: %v", err)
		}
		select {
		case <-ended:
			t.Fatal("ended after an unmarked request")
		default:
		}
		ch := make(chan Message, 1)
		a.mu.Lock()
		a.pending[99] = ch
		a.mu.Unlock()
		if err := a.write(Message{ID: 99, Op: "last", Args: json.RawMessage(`{}`), End: true}); err != nil {
			t.Fatal(err)
		}
		m := <-ch
		if fail != (m.Error != nil) {
			t.Errorf("answer = %+v", m)
		}
		<-ended
		aw.Close()
		bw.Close()
	}
}
