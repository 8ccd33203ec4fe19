package helper

import (
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"reflect"
	"sort"
	"unicode/utf8"
)

// Values cross the channel as JSON shaped by their Go type:
//   - booleans and numbers as JSON numbers, texts as JSON strings; a text that
//     is not valid UTF-8 (and every []byte) as {"$bytes": base64};
//   - slices and arrays as arrays (a nil slice as null), maps with text keys
//     and structs (exported fields by Go name) as objects, a nil value as null;
//   - an error as null or {"$error": text};
//   - anything else (functions, pointers, channels, other maps, interface
//     values not listed) stays in the helper and travels as a handle
//     {"$h": id, "$t": "%T"}; the worker names its own functions {"$host": id}.
// The receiving side decodes by the type it expects.

var errorType = reflect.TypeOf((*error)(nil)).Elem()

func (s *Service) encode(v reflect.Value) (interface{}, error) {
	if !v.IsValid() {
		return nil, nil
	}
	t := v.Type()
	if t == errorType || (t.Kind() == reflect.Interface && t.Implements(errorType) && t.NumMethod() == 1) {
		if v.IsNil() {
			return nil, nil
		}
		return map[string]string{"$error": v.Interface().(error).Error()}, nil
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
	if raw[0] == '{' {
		var tag struct {
			H     *uint64 `json:"$h"`
			Host  *uint64 `json:"$host"`
			Bytes *string `json:"$bytes"`
			Error *string `json:"$error"`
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
				out.Set(reflect.ValueOf(errors.New(*tag.Error)))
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
		raw, err := s.conn.Call("call", map[string]interface{}{"fn": id, "args": args})
		if err != nil {
			panic(err)
		}
		var res struct {
			Results []json.RawMessage `json:"results"`
		}
		if err := json.Unmarshal(raw, &res); err != nil {
			panic(err)
		}
		out := make([]reflect.Value, t.NumOut())
		for i := range out {
			var item json.RawMessage
			if i < len(res.Results) {
				item = res.Results[i]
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
