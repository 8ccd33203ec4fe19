package helper

import (
	"context"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"reflect"
	"sort"
	"time"
	"unicode/utf8"
)

// Values cross the channel as JSON shaped by their Go type:
//   - booleans and numbers as JSON numbers, texts as JSON strings; a text that
//     is not valid UTF-8 (and every []byte) as {"$bytes": base64};
//   - slices and arrays as arrays (a nil slice as null), maps with text keys
//     and structs (exported fields by Go name) as objects, a nil value as null;
//   - an error as null or {"$error": text}, with "$is": "canceled" or
//     "deadline" when it is a context's error (errors.Is stays true across);
//   - a context.Context as {"$ctx": {"timeout_ns": n, "err": "canceled"}}
//     (its remaining time and its error, each when it has one);
//   - types registered with RegisterType by their own codec;
//   - anything else (functions, pointers, channels, other maps, interface
//     values not listed) stays in the helper and travels as a handle
//     {"$h": id, "$t": "%T"}; the worker names its own functions {"$host": id}.
// The receiving side decodes by the type it expects.

var (
	errorType   = reflect.TypeOf((*error)(nil)).Elem()
	contextType = reflect.TypeOf((*context.Context)(nil)).Elem()
)

// TypeCodec carries values of one type its own way (a mirror of a worker
// record with an identity, say). Decode gets the raw value, never "null".
type TypeCodec struct {
	Encode func(s *Service, v reflect.Value) (interface{}, error)
	Decode func(s *Service, raw json.RawMessage) (reflect.Value, error)
}

var typeCodecs = map[reflect.Type]TypeCodec{}

// RegisterType sets the codec of values of exactly type t. Call it from an
// init function only.
func RegisterType(t reflect.Type, c TypeCodec) { typeCodecs[t] = c }

// Encode gives the channel form of v (exported for the codecs of mirrors).
func (s *Service) Encode(v reflect.Value) (interface{}, error) { return s.encode(v) }

// Decode makes a value of type t of its channel form.
func (s *Service) Decode(raw json.RawMessage, t reflect.Type) (reflect.Value, error) {
	return s.decode(raw, t)
}

// ctxError is a context's error that crossed the channel: its text as the
// other side wrote it, errors.Is-equal to the context error it stands for.
type ctxError struct {
	text  string
	cause error
}

func (e *ctxError) Error() string { return e.text }
func (e *ctxError) Unwrap() error { return e.cause }

func contextErrName(err error) string {
	switch {
	case errors.Is(err, context.DeadlineExceeded):
		return "deadline"
	case errors.Is(err, context.Canceled):
		return "canceled"
	}
	return ""
}

func encodeError(err error) interface{} {
	text := err.Error()
	var t interface{} = text
	if !utf8.ValidString(text) {
		t = map[string]string{"$bytes": base64.StdEncoding.EncodeToString([]byte(text))}
	}
	out := map[string]interface{}{"$error": t}
	if is := contextErrName(err); is != "" {
		out["$is"] = is
	}
	return out
}

func decodeError(text, is string) error {
	var cause error
	switch is {
	case "canceled":
		cause = context.Canceled
	case "deadline":
		cause = context.DeadlineExceeded
	default:
		return errors.New(text)
	}
	if text == cause.Error() {
		return cause
	}
	return &ctxError{text: text, cause: cause}
}

func encodeContext(ctx context.Context) interface{} {
	c := map[string]interface{}{}
	if dl, ok := ctx.Deadline(); ok {
		rem := time.Until(dl)
		if rem < 0 {
			rem = 0
		}
		c["timeout_ns"] = int64(rem)
	}
	if is := contextErrName(ctx.Err()); is != "" {
		c["err"] = is
	}
	return map[string]interface{}{"$ctx": c}
}

// decodeContext makes the script's context of the worker's: the same time
// left, already ended when the worker's had, and ending with parent (a call's
// context, which the worker ends with its own context's error).
func decodeContext(raw json.RawMessage, parent context.Context) (context.Context, error) {
	var c struct {
		Ctx *struct {
			TimeoutNs *int64 `json:"timeout_ns"`
			Err       string `json:"err"`
		} `json:"$ctx"`
	}
	if err := json.Unmarshal(raw, &c); err != nil || c.Ctx == nil {
		return nil, fmt.Errorf("want a context")
	}
	switch {
	case c.Ctx.Err == "canceled":
		cctx, cancel := context.WithCancel(context.Background())
		cancel()
		return cctx, nil
	case c.Ctx.Err == "deadline":
		dctx, cancel := context.WithDeadline(context.Background(), time.Unix(0, 0))
		cancel() // the deadline has passed: its error stays DeadlineExceeded
		return dctx, nil
	case c.Ctx.TimeoutNs != nil:
		d := time.Duration(*c.Ctx.TimeoutNs)
		dctx, cancel := context.WithTimeout(parent, d)
		// Its own timer ends it with DeadlineExceeded; cancelling it sooner
		// would make that Canceled.
		go func() { <-dctx.Done(); cancel() }()
		return dctx, nil
	}
	return parent, nil
}

func (s *Service) encode(v reflect.Value) (interface{}, error) {
	if !v.IsValid() {
		return nil, nil
	}
	t := v.Type()
	if c, ok := typeCodecs[t]; ok {
		return c.Encode(s, v)
	}
	if t == errorType || (t.Kind() == reflect.Interface && t.Implements(errorType) && t.NumMethod() == 1) {
		if v.IsNil() {
			return nil, nil
		}
		return encodeError(v.Interface().(error)), nil
	}
	if t == contextType {
		if v.IsNil() {
			return nil, nil
		}
		return encodeContext(v.Interface().(context.Context)), nil
	}
	switch t.Kind() {
	case reflect.Bool, reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64,
		reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64, reflect.Uintptr,
		reflect.Float32, reflect.Float64:
		return v.Interface(), nil
	case reflect.String:
		if str := v.String(); utf8.ValidString(str) {
			return str, nil
		} else {
			return map[string]string{"$bytes": base64.StdEncoding.EncodeToString([]byte(str))}, nil
		}
	case reflect.Slice:
		if v.IsNil() {
			return nil, nil
		}
		if t.Elem().Kind() == reflect.Uint8 {
			return map[string]string{"$bytes": base64.StdEncoding.EncodeToString(v.Bytes())}, nil
		}
		fallthrough
	case reflect.Array:
		out := make([]interface{}, v.Len())
		for i := range out {
			e, err := s.encode(v.Index(i))
			if err != nil {
				return nil, err
			}
			out[i] = e
		}
		return out, nil
	case reflect.Map:
		if t.Key().Kind() != reflect.String {
			break
		}
		if v.IsNil() {
			return nil, nil
		}
		out := make(map[string]interface{}, v.Len())
		iter := v.MapRange()
		for iter.Next() {
			e, err := s.encode(iter.Value())
			if err != nil {
				return nil, err
			}
			out[iter.Key().String()] = e
		}
		return out, nil
	case reflect.Struct:
		out := make(map[string]interface{}, t.NumField())
		for i := 0; i < t.NumField(); i++ {
			f := t.Field(i)
			if f.PkgPath != "" {
				continue
			}
			e, err := s.encode(v.Field(i))
			if err != nil {
				return nil, err
			}
			out[f.Name] = e
		}
		return out, nil
	case reflect.Interface:
		if v.IsNil() {
			return nil, nil
		}
		if t.NumMethod() == 0 {
			return s.encode(v.Elem())
		}
	case reflect.Func, reflect.Ptr, reflect.Chan, reflect.UnsafePointer:
		if v.IsNil() {
			return nil, nil
		}
	}
	return map[string]interface{}{"$h": s.keep(v), "$t": typeName(v)}, nil
}

func typeName(v reflect.Value) string {
	if v.Kind() == reflect.Interface && !v.IsNil() {
		v = v.Elem()
	}
	if v.CanInterface() {
		return fmt.Sprintf("%T", v.Interface())
	}
	return v.Type().String()
}

func (s *Service) decode(raw json.RawMessage, t reflect.Type) (reflect.Value, error) {
	out := reflect.New(t).Elem()
	if len(raw) == 0 || string(raw) == "null" {
		return out, nil
	}
	if c, ok := typeCodecs[t]; ok {
		return c.Decode(s, raw)
	}
	if t == contextType {
		ctx, err := decodeContext(raw, context.Background())
		if err != nil {
			return out, err
		}
		out.Set(reflect.ValueOf(ctx))
		return out, nil
	}
	if raw[0] == '{' {
		var tag struct {
			H     *uint64         `json:"$h"`
			Host  *uint64         `json:"$host"`
			Bytes *string         `json:"$bytes"`
			Error json.RawMessage `json:"$error"`
			Is    string          `json:"$is"`
		}
		if err := json.Unmarshal(raw, &tag); err == nil {
			switch {
			case tag.H != nil:
				v, ok := s.lookup(*tag.H)
				if !ok {
					return out, fmt.Errorf("unknown handle %d", *tag.H)
				}
				if !v.Type().AssignableTo(t) {
					return out, fmt.Errorf("handle %d is %s, want %s", *tag.H, v.Type(), t)
				}
				out.Set(v)
				return out, nil
			case tag.Host != nil:
				if t.Kind() != reflect.Func {
					return out, fmt.Errorf("worker function given for %s", t)
				}
				return s.hostFunc(*tag.Host, t), nil
			case tag.Bytes != nil:
				b, err := base64.StdEncoding.DecodeString(*tag.Bytes)
				if err != nil {
					return out, err
				}
				switch {
				case t.Kind() == reflect.String:
					out.SetString(string(b))
				case t.Kind() == reflect.Slice && t.Elem().Kind() == reflect.Uint8:
					out.SetBytes(b)
				default:
					return out, fmt.Errorf("bytes given for %s", t)
				}
				return out, nil
			case tag.Error != nil:
				if !errorType.AssignableTo(t) && t != errorType {
					return out, fmt.Errorf("error given for %s", t)
				}
				text, err := s.decode(tag.Error, reflect.TypeOf(""))
				if err != nil {
					return out, err
				}
				out.Set(reflect.ValueOf(decodeError(text.String(), tag.Is)))
				return out, nil
			}
		}
	}
	switch t.Kind() {
	case reflect.Slice:
		if t.Elem().Kind() == reflect.Uint8 && raw[0] == '"' {
			var str string
			if err := json.Unmarshal(raw, &str); err != nil {
				return out, err
			}
			out.SetBytes([]byte(str))
			return out, nil
		}
		var items []json.RawMessage
		if err := json.Unmarshal(raw, &items); err != nil {
			return out, err
		}
		out.Set(reflect.MakeSlice(t, len(items), len(items)))
		for i, item := range items {
			e, err := s.decode(item, t.Elem())
			if err != nil {
				return out, err
			}
			out.Index(i).Set(e)
		}
		return out, nil
	case reflect.Array:
		var items []json.RawMessage
		if err := json.Unmarshal(raw, &items); err != nil {
			return out, err
		}
		for i := 0; i < len(items) && i < t.Len(); i++ {
			e, err := s.decode(items[i], t.Elem())
			if err != nil {
				return out, err
			}
			out.Index(i).Set(e)
		}
		return out, nil
	case reflect.Map:
		if t.Key().Kind() != reflect.String {
			break
		}
		var items map[string]json.RawMessage
		if err := json.Unmarshal(raw, &items); err != nil {
			return out, err
		}
		out.Set(reflect.MakeMapWithSize(t, len(items)))
		keys := make([]string, 0, len(items))
		for k := range items {
			keys = append(keys, k)
		}
		sort.Strings(keys)
		for _, k := range keys {
			e, err := s.decode(items[k], t.Elem())
			if err != nil {
				return out, err
			}
			out.SetMapIndex(reflect.ValueOf(k).Convert(t.Key()), e)
		}
		return out, nil
	case reflect.Struct:
		var items map[string]json.RawMessage
		if err := json.Unmarshal(raw, &items); err != nil {
			return out, err
		}
		for i := 0; i < t.NumField(); i++ {
			f := t.Field(i)
			item, ok := items[f.Name]
			if !ok || f.PkgPath != "" {
				continue
			}
			e, err := s.decode(item, f.Type)
			if err != nil {
				return out, fmt.Errorf("%s: %w", f.Name, err)
			}
			out.Field(i).Set(e)
		}
		return out, nil
	case reflect.Ptr:
		e, err := s.decode(raw, t.Elem())
		if err != nil {
			return out, err
		}
		p := reflect.New(t.Elem())
		p.Elem().Set(e)
		return p, nil
	case reflect.Func, reflect.Chan, reflect.UnsafePointer:
		return out, fmt.Errorf("no value of %s can be sent", t)
	}
	p := reflect.New(t)
	if err := json.Unmarshal(raw, p.Interface()); err != nil {
		return out, err
	}
	return p.Elem(), nil
}

// hostFunc makes a Go function of type t that calls the worker's function id.
// A failure of the call itself (not an error result) panics in the script.
func (s *Service) hostFunc(id uint64, t reflect.Type) reflect.Value {
	return reflect.MakeFunc(t, func(in []reflect.Value) []reflect.Value {
		args := make([]interface{}, len(in))
		for i, v := range in {
			e, err := s.encode(v)
			if err != nil {
				panic(err)
			}
			args[i] = e
		}
		results, err := s.CallHost(id, args)
		if err != nil {
			panic(err)
		}
		out := make([]reflect.Value, t.NumOut())
		for i := range out {
			var item json.RawMessage
			if i < len(results) {
				item = results[i]
			}
			v, err := s.decode(item, t.Out(i))
			if err != nil {
				panic(err)
			}
			out[i] = v
		}
		return out
	})
}
