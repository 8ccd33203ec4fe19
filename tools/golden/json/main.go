// Command json writes the golden files of the base library's JSON, strconv
// and float-formatting tests, as Go's encoding/json, strconv and fmt produce
// them. Run from the repository root: GO111MODULE=off go run ./tools/golden/json
//
// Every file is tab-separated, one case a line; inputs that may hold any byte
// are hex-encoded.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"math/rand"
	"os"
	"strconv"
	"strings"
)

type Inner struct {
	Name string `json:"name"`
	Kind string `json:"kind,omitempty"`
}

// Rec mirrors the test record of base/json_test.cc.
type Rec struct {
	Text   string            `json:"text"`
	Count  int               `json:"count"`
	Ratio  float32           `json:"ratio"`
	Flag   bool              `json:"flag"`
	Inner  *Inner            `json:"inner,omitempty"`
	List   []string          `json:"list,omitempty"`
	Labels map[string]string `json:"labels,omitempty"`
	Raw    json.RawMessage   `json:"raw,omitempty"`
	Data   []byte            `json:"data,omitempty"`
	Ks     string            `json:"ks,omitempty"`
}

func create(name string) (*os.File, *bufio.Writer) {
	f, err := os.Create("base/testdata/" + name)
	if err != nil {
		panic(err)
	}
	return f, bufio.NewWriter(f)
}

func done(f *os.File, w *bufio.Writer) {
	if err := w.Flush(); err != nil {
		panic(err)
	}
	if err := f.Close(); err != nil {
		panic(err)
	}
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

// Strings: hex(input) \t json.Marshal(input) \t text of slog-style (no HTML escaping) encoding.
func encodeStrings() {
	f, w := create("json_strings.txt")
	defer done(f, w)
	cases := []string{
		"", "plain", "a<b>c&d", "\u2028\u2029", "quote\"back\\slash",
		"é日本語🙂", "\xff", "a\xffb", "\xc3", "\xc3\x28", "\xed\xa0\x80", "\xf0\x9f\x98",
		"\xf4\x90\x80\x80", "\xc0\xaf", "\x7f", "</script>",
	}
	for c := 0; c < 0x20; c++ {
		cases = append(cases, "x"+string(rune(c))+"y")
	}
	for _, s := range cases {
		b, err := json.Marshal(s)
		if err != nil {
			panic(err)
		}
		var buf strings.Builder
		enc := json.NewEncoder(&buf)
		enc.SetEscapeHTML(false)
		if err := enc.Encode(s); err != nil {
			panic(err)
		}
		fmt.Fprintf(w, "%s\t%s\t%s\n", hex.EncodeToString([]byte(s)), b, strings.TrimSuffix(buf.String(), "\n"))
	}
}

func floatSamples() []float64 {
	v := []float64{
		0, math.Copysign(0, -1), 1, -1, 0.1, 0.2, 0.3, 0.7, 1.5, 100, 1e2, 123456789, 1e20, 1e21, 1e22,
		9.999999999999999e20, 1e-6, 1e-7, 9.99999e-7, 1.0000001e-6, 123e-20, 5e-324, 2.2250738585072014e-308,
		1.7976931348623157e308, 3.4e38, 3.4028234663852886e38, 1.401298464324817e-45, 1.1754943508222875e-38,
		0.1 + 0.2, 1.0 / 3, 2.0 / 3, math.Pi, math.E, 12345678901234567890, 9007199254740993, 4503599627370497,
		0.000001, 0.00001, 0.0001, 123456, 1234567, 12345678, 1e6, 1e7, 0.5, 0.25, 0.125, 2.5, 3.5, 1.25e-5,
		float64(float32(0.7)), float64(float32(0.1)), float64(float32(3.4e38)), 16777216, 16777217, 1e15, 1e16, 1e17,
		-123.456, 1e100, 1e-100, 5e-7, 1.5e300, 999999999999999999999, 100000000000000000000,
	}
	r := rand.New(rand.NewSource(7))
	for i := 0; i < 300; i++ {
		bits := r.Uint64()
		f := math.Float64frombits(bits)
		if math.IsNaN(f) || math.IsInf(f, 0) {
			continue
		}
		v = append(v, f)
	}
	for i := 0; i < 200; i++ {
		f := math.Float32frombits(r.Uint32())
		if math.IsNaN(float64(f)) || math.IsInf(float64(f), 0) {
			continue
		}
		v = append(v, float64(f))
	}
	for i := 0; i < 100; i++ {
		v = append(v, math.Round(r.Float64()*1e6)/math.Pow(10, float64(r.Intn(12))))
	}
	return v
}

// Floats: hex(float64 bits) \t json of float64 \t hex(float32 bits) \t json of float32.
func encodeFloats() {
	f, w := create("json_floats.txt")
	defer done(f, w)
	for _, v := range floatSamples() {
		b64, err := json.Marshal(v)
		if err != nil {
			panic(err)
		}
		f32 := float32(v)
		s32 := ""
		if !math.IsInf(float64(f32), 0) {
			b, err := json.Marshal(f32)
			if err != nil {
				panic(err)
			}
			s32 = string(b)
		}
		fmt.Fprintf(w, "%016x\t%s\t%08x\t%s\n", math.Float64bits(v), b64, math.Float32bits(f32), s32)
	}
}

// FormatFloat: hex(float64 bits) \t fmt \t prec \t bitSize \t result. For bit
// size 32 the value is already a float32.
func formatFloats() {
	f, w := create("strconv_format.txt")
	defer done(f, w)
	vals := floatSamples()
	vals = append(vals, math.NaN(), math.Inf(1), math.Inf(-1))
	for _, v := range vals {
		for _, bits := range []int{64, 32} {
			x := v
			if bits == 32 {
				x = float64(float32(v))
			}
			for _, fm := range []byte{'e', 'f', 'g', 'E', 'G'} {
				for _, prec := range []int{-1, 0, 1, 2, 3, 6, 10, 17, 25} {
					if fm == 'f' && math.Abs(x) > 1e30 && prec > 6 {
						continue
					}
					fmt.Fprintf(w, "%016x\t%c\t%d\t%d\t%s\n", math.Float64bits(x), fm, prec, bits,
						strconv.FormatFloat(x, fm, prec, bits))
				}
			}
		}
	}
}

// %v: hex(float64 bits) \t fmt.Sprint(float64) \t fmt.Sprint(float32(v)).
func formatV() {
	f, w := create("strconv_v.txt")
	defer done(f, w)
	vals := floatSamples()
	vals = append(vals, math.NaN(), math.Inf(1), math.Inf(-1))
	for _, v := range vals {
		fmt.Fprintf(w, "%016x\t%v\t%v\n", math.Float64bits(v), v, float32(v))
	}
}

// Decoding into Rec: hex(input) \t json.Marshal(result) \t error text.
// Decoding into any: hex(input) \t json.Marshal(result) \t error text.
func decode() {
	f, w := create("json_decode.txt")
	defer done(f, w)
	recs := []string{
		`{"text":"hi","count":3,"ratio":0.7,"flag":true}`,
		`{"TEXT":"upper","Count":4,"RATIO":1e-7,"FLAG":false}`,
		`{"text":"a","Text":"b"}`,
		`{"Text":"a","text":"b"}`,
		`{"text":"x","TEXT":"y","text":"z"}`,
		`{"ks":"exact","\u212as":"kelvin"}`,
		`{"\u212aS":"kelvin"}`,
		`{"K\u017f":"longs"}`,
		`{"text":"\ud800"}`,
		`{"text":"\ud800\udc00\udc00x"}`,
		`{"text":"\ud83d\ude42 \u00e9 \u0041"}`,
		"{\"text\":\"bad\xffutf\xc3\"}",
		"{\"text\":\"\xed\xa0\x80\"}",
		`{"text":"\ud800\u0041"}`,
		`{"count":1.5}`,
		`{"count":1e2}`,
		`{"count":-0}`,
		`{"count":9223372036854775807}`,
		`{"count":9223372036854775808}`,
		`{"count":"7"}`,
		`{"text":12}`,
		`{"flag":"true"}`,
		`{"list":"x"}`,
		`{"list":["a",1,"c"]}`,
		`{"inner":{"name":5}}`,
		`{"inner":[]}`,
		`{"text":null,"count":null,"list":null,"inner":null}`,
		`{"ratio":3.4028235e38}`,
		`{"ratio":3.5e38}`,
		`{"ratio":1e-50}`,
		`{"ratio":0.1e40}`,
		`{"ratio":0.01e-50}`,
		`{"ratio":0.1000000015}`,
		`{"ratio":16777217}`,
		`{"unknown":{"deep":[1,2,{"x":null}]},"text":"kept"}`,
		`{"labels":{"b":"2","a":"1","a":"3"}}`,
		`{"labels":{"x":1}}`,
		`{"raw":  { "b" : [1 , 2.50, "<&>"] , "a":1e3 } }`,
		`{"raw":"str"}`,
		`{"raw":null}`,
		`{"data":"aGVsbG8="}`,
		`{"data":"aGVsbG8"}`,
		`{"data":"aGVs\r\nbG8="}`,
		`{"data":"!!"}`,
		`{"data":""}`,
		`{"data":null}`,
		`{"inner":{"name":"n","kind":"k"},"list":["a"],"labels":{"k":"v"},"raw":[],"data":"AAE="}`,
		`[]`,
		`"str"`,
		`null`,
		``,
		`   `,
		`{`,
		`{"text":"x"`,
		`{"text" "x"}`,
		`{"text":"x",}`,
		`[1,]`,
		`{"text":"x"} extra`,
		`{"text":"x"}{}`,
		`{"text":tru}`,
		`{"text":nul}`,
		`x`,
		`{"text":"a` + "\n" + `b"}`,
		`{"text":"\x"}`,
		`{"text":"\u12"}`,
		`{'text':1}`,
		`{"count":01}`,
		`{"count":-}`,
		`{"count":1.}`,
		`{"count":1e}`,
		`{"count":.5}`,
		`{"count":+1}`,
		"{\"text\":\"x\"}\n\t ",
		`{"text":"x"}]`,
	}
	for _, in := range recs {
		var r Rec
		err := json.Unmarshal([]byte(in), &r)
		b, merr := json.Marshal(r)
		if merr != nil {
			panic(merr)
		}
		fmt.Fprintf(w, "rec\t%s\t%s\t%s\n", hex.EncodeToString([]byte(in)), b, errText(err))
	}
	anys := []string{
		`{"b":1,"a":2}`,
		`{"z":{"y":1.0,"x":1e2},"a":[1.50,12345678901234567890,-0,0.1]}`,
		`{"a":1,"a":2}`,
		`{"A":1,"a":2}`,
		`{"s":"<&>\u2028","n":null,"t":true,"f":false}`,
		`{"big":1e400}`,
		`{"tiny":1e-400}`,
		`{"e":1e21,"f":1e-7,"g":123456789012345678901234567890}`,
		`"\ud800"`,
		`[]`,
		`{}`,
		`[{"b":[],"a":{}}]`,
		`3`,
		`{"x":1`,
		`0.1e400`,
		`-0.01e400`,
		`10e9223372036854775807`,
		`1e99999999999999999999999`,
		`0.0001e-400`,
		`1e-9223372036854775809`,
		`0.000e400`,
		`0.001e311`,
		`{"x":1e999,"x":1}`,
		`{"b":[1e400],"a":2e400}`,
		`tru`,
		`[1,nu`,
		`fals`,
		`-`,
		`1.`,
		`1e`,
		`{"x":2E+`,
		`"\`,
		`["\u12`,
		`"abc`,
	}
	for _, in := range anys {
		var v any
		err := json.Unmarshal([]byte(in), &v)
		out := ""
		if err == nil {
			b, merr := json.Marshal(v)
			if merr != nil {
				panic(merr)
			}
			out = string(b)
		}
		fmt.Fprintf(w, "any\t%s\t%s\t%s\n", hex.EncodeToString([]byte(in)), out, errText(err))
	}
}

// Encoding of records and raw values: name \t output \t error text.
func encode() {
	f, w := create("json_encode.txt")
	defer done(f, w)
	out := func(name string, v any) {
		b, err := json.Marshal(v)
		fmt.Fprintf(w, "%s\t%s\t%s\n", name, b, errText(err))
	}
	out("zero", Rec{})
	out("full", Rec{Text: "t<>", Count: -3, Ratio: 0.7, Flag: true, Inner: &Inner{Name: "n"}, List: []string{"a", "b"},
		Labels: map[string]string{"b": "2", "a": "1", "B": "0", "é": "x", "": "e"}, Raw: json.RawMessage(" { \"z\" : [ 1.50 , \"<a&b>\" ] , \"a\" : null } "),
		Data: []byte{0, 1, 2, 250, 251, 252, 253, 254, 255}, Ks: "k"})
	out("nan64", Rec{Ratio: float32(math.NaN())})
	out("inf32", Rec{Ratio: float32(math.Inf(1))})
	out("nan_any", map[string]any{"x": math.NaN()})
	out("neginf", math.Inf(-1))
	out("raw_bad", Rec{Raw: json.RawMessage(`{"a":}`)})
	out("raw_trailing", Rec{Raw: json.RawMessage(`{} {}`)})
	out("raw_ws", Rec{Raw: json.RawMessage(" \"\\u00e9\xff\" ")})
	out("bytes_empty_list", [][]byte{{}, nil, []byte("hello"), []byte("he")})
}

func main() {
	encodeStrings()
	encodeFloats()
	formatFloats()
	formatV()
	decode()
	encode()
}
