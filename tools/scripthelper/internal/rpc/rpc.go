// Package rpc is the script helper's side of the channel to the worker: framed
// JSON messages with call ids, where either side may call the other while it
// waits for a reply, so calls nest in both directions.
//
// A frame is a 4-byte big-endian length followed by that many bytes of one JSON
// object. A request is {"id":N,"op":"...","args":{...}}; id 0 marks a
// notification that gets no reply. A reply is {"re":N,"result":{...}} or
// {"re":N,"error":{"message":"...","panic":true|false}}. Each side numbers its
// own requests; a reply names the id of the request it answers.
//
// A request may carry "end":true: the helper ends once it has answered it
// (see Conn.OnEnd), which saves the worker telling it to when the request is
// its last.
//
// The worker ends a request it is waiting for with the notification
// {"op":"cancel","args":{"re":N,"err":"canceled"|"deadline"}} when its own
// context for the request ends: the context the handler got is then done with
// that error.
package rpc

import (
	"bufio"
	"context"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"sync"
	"time"
)

// MaxFrame bounds one message; a longer frame is a protocol error.
const MaxFrame = 256 << 20

// Message is one frame on the channel.
type Message struct {
	ID     uint64          `json:"id,omitempty"`
	Op     string          `json:"op,omitempty"`
	Args   json.RawMessage `json:"args,omitempty"`
	Re     uint64          `json:"re,omitempty"`
	Result json.RawMessage `json:"result,omitempty"`
	Error  *Failure        `json:"error,omitempty"`
	End    bool            `json:"end,omitempty"`
}

// Failure is the error of a reply. Panic is set when the failure is a fault
// (a panic) that the serving side contained.
type Failure struct {
	Message string `json:"message"`
	Panic   bool   `json:"panic,omitempty"`
}

func (f *Failure) Error() string { return f.Message }

// ErrClosed is returned by calls pending when the channel closes.
var ErrClosed = errors.New("channel closed")

// Handler serves one incoming request. It runs on its own goroutine; a panic in
// it, or the end of that goroutine (runtime.Goexit), is contained and answered
// as a Failure with Panic set. ctx ends when the caller cancels the request
// (CancelOp); it has no deadline of its own.
type Handler func(ctx context.Context, op string, args json.RawMessage) (interface{}, error)

// CancelOp is the notification that ends the context of a request in progress.
const CancelOp = "cancel"

// callContext is the context of one incoming request: it ends, with the
// caller's error, when the caller cancels the request.
type callContext struct {
	mu   sync.Mutex
	done chan struct{}
	err  error
}

func newCallContext() *callContext { return &callContext{done: make(chan struct{})} }

func (c *callContext) Deadline() (time.Time, bool)       { return time.Time{}, false }
func (c *callContext) Done() <-chan struct{}             { return c.done }
func (c *callContext) Value(key interface{}) interface{} { return nil }

func (c *callContext) Err() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.err
}

// end ends the context with err (context.Canceled or
// context.DeadlineExceeded); the first end stands.
func (c *callContext) end(err error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.err == nil {
		c.err = err
		close(c.done)
	}
}

// Conn is one end of the channel. Calls are safe from any goroutine.
type Conn struct {
	r       *bufio.Reader
	wmu     sync.Mutex
	w       io.Writer
	handler Handler

	onEnd func()

	mu      sync.Mutex
	nextID  uint64
	pending map[uint64]chan Message
	serving map[uint64]*callContext // requests in progress, by id
	err     error
}

// New makes a connection reading from r and writing to w; Serve must run for
// replies and requests to be delivered.
func New(r io.Reader, w io.Writer, h Handler) *Conn {
	return &Conn{r: bufio.NewReaderSize(r, 64<<10), w: w, handler: h, pending: map[uint64]chan Message{},
		serving: map[uint64]*callContext{}}
}

// OnEnd sets what runs once a request marked "end" has been answered (the
// helper's exit); call it before Serve. Without it the mark is passed over.
func (c *Conn) OnEnd(fn func()) { c.onEnd = fn }

// Serve reads frames until the channel ends, dispatching requests to the
// handler and replies to their callers. It returns the reason it stopped
// (io.EOF when the other side closed cleanly).
func (c *Conn) Serve() error {
	var err error
	for {
		var m Message
		if m, err = c.read(); err != nil {
			break
		}
		if m.Re != 0 {
			c.mu.Lock()
			ch := c.pending[m.Re]
			delete(c.pending, m.Re)
			c.mu.Unlock()
			if ch != nil {
				ch <- m
			}
			continue
		}
		if m.ID == 0 && m.Op == CancelOp {
			c.cancel(m.Args)
			continue
		}
		// Registered before the next frame is read, so that a cancellation
		// that follows the request always finds it.
		ctx := newCallContext()
		if m.ID != 0 {
			c.mu.Lock()
			c.serving[m.ID] = ctx
			c.mu.Unlock()
		}
		go c.serveOne(ctx, m)
	}
	c.mu.Lock()
	c.err = err
	for id, ch := range c.pending {
		delete(c.pending, id)
		close(ch)
	}
	c.mu.Unlock()
	return err
}

// cancel ends the context of the request args name; one already answered
// is passed over.
func (c *Conn) cancel(raw json.RawMessage) {
	var a struct {
		Re  uint64 `json:"re"`
		Err string `json:"err"`
	}
	if json.Unmarshal(raw, &a) != nil {
		return
	}
	c.mu.Lock()
	ctx := c.serving[a.Re]
	c.mu.Unlock()
	if ctx == nil {
		return
	}
	if a.Err == "deadline" {
		ctx.end(context.DeadlineExceeded)
	} else {
		ctx.end(context.Canceled)
	}
}

func (c *Conn) serveOne(ctx *callContext, m Message) {
	answered := false
	defer func() {
		if m.ID != 0 {
			c.mu.Lock()
			delete(c.serving, m.ID)
			c.mu.Unlock()
		}
		// The handler ended its goroutine (runtime.Goexit): the caller still
		// gets its answer, as a fault.
		if !answered {
			c.reply(m, nil, &Failure{Message: "runtime.Goexit called", Panic: true})
		}
		if m.End && c.onEnd != nil {
			c.onEnd()
		}
	}()
	result, err := c.protect(ctx, m)
	answered = true
	c.reply(m, result, err)
}

func (c *Conn) reply(m Message, result interface{}, err error) {
	if m.ID == 0 {
		return
	}
	reply := Message{Re: m.ID}
	if err != nil {
		var f *Failure
		if !errors.As(err, &f) {
			f = &Failure{Message: err.Error()}
		}
		reply.Error = f
	} else {
		raw, merr := json.Marshal(result)
		if merr != nil {
			reply.Error = &Failure{Message: "encode result: " + merr.Error()}
		} else {
			reply.Result = raw
		}
	}
	if werr := c.write(reply); werr != nil && reply.Error == nil {
		// A result the frame cannot carry (too deeply nested, say) is still
		// answered, so that the caller never waits for a reply that will not come.
		_ = c.write(Message{Re: m.ID, Error: &Failure{Message: "encode result: " + werr.Error()}})
	}
}

func (c *Conn) protect(ctx context.Context, m Message) (result interface{}, err error) {
	defer func() {
		if r := recover(); r != nil {
			result, err = nil, &Failure{Message: fmt.Sprint(r), Panic: true}
		}
	}()
	return c.handler(ctx, m.Op, m.Args)
}

// Call sends a request and waits for its reply, while Serve goes on serving
// the other side's requests (which may themselves call back here). A failure
// reply is returned as *Failure.
func (c *Conn) Call(op string, args interface{}) (json.RawMessage, error) {
	raw, err := json.Marshal(args)
	if err != nil {
		return nil, fmt.Errorf("encode %s: %w", op, err)
	}
	ch := make(chan Message, 1)
	c.mu.Lock()
	if c.err != nil {
		c.mu.Unlock()
		return nil, ErrClosed
	}
	c.nextID++
	id := c.nextID
	c.pending[id] = ch
	c.mu.Unlock()
	if err := c.write(Message{ID: id, Op: op, Args: raw}); err != nil {
		c.mu.Lock()
		delete(c.pending, id)
		c.mu.Unlock()
		return nil, err
	}
	m, ok := <-ch
	if !ok {
		return nil, ErrClosed
	}
	if m.Error != nil {
		return nil, m.Error
	}
	return m.Result, nil
}

func (c *Conn) read() (Message, error) {
	var m Message
	var hdr [4]byte
	if _, err := io.ReadFull(c.r, hdr[:]); err != nil {
		return m, err
	}
	n := binary.BigEndian.Uint32(hdr[:])
	if n > MaxFrame {
		return m, fmt.Errorf("frame of %d bytes exceeds the limit", n)
	}
	buf := make([]byte, n)
	if _, err := io.ReadFull(c.r, buf); err != nil {
		return m, err
	}
	if err := json.Unmarshal(buf, &m); err != nil {
		return m, fmt.Errorf("bad frame: %w", err)
	}
	return m, nil
}

func (c *Conn) write(m Message) error {
	body, err := json.Marshal(m)
	if err != nil {
		return err
	}
	frame := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(frame, uint32(len(body)))
	copy(frame[4:], body)
	c.wmu.Lock()
	defer c.wmu.Unlock()
	_, err = c.w.Write(frame)
	return err
}
